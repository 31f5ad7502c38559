// A folder's listing as the folder drive keeps it for the run: read from
// the host once, its entries named as DOS names them, in the order of
// their DOS names.
#pragma once

#include <endian.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dos::folder {

constexpr uint32_t kNoLink = UINT32_MAX;
constexpr uint32_t kNoHost = UINT32_MAX;  // the host name is the DOS name

// One entry as the drive lists it: its DOS name in place, its host name
// in the listing's pool where that is not the DOS name. No memory of its
// own, so that listings are sorted, moved and dropped as plain bytes.
struct HostEntry {
  char name[13] = {};  // the DOS name, padded with zero bytes
  uint8_t size = 0;    // of the DOS name
  bool is_dir = false;
  uint8_t host_size = 0;    // of the host name in Entries::names (NAME_MAX is 255)
  uint32_t host = kNoHost;  // where the host name stands in Entries::names
  uint32_t link = kNoLink;  // its real target in Entries::targets, for a link
  std::string_view DosName() const { return {name, size}; }
};
static_assert(sizeof(HostEntry) == 24, "an entry is a small plain record");

// The bytes of a DOS name padded with zeros (at most 12, no zero byte
// among them), read most significant first: the keys order as the names
// do, and two names are the same where their keys are.
struct NameKey {
  uint64_t high;  // bytes 0-7
  uint32_t low;   // bytes 8-11
  friend bool operator<(NameKey a, NameKey b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  }
  friend bool operator==(NameKey a, NameKey b) { return a.high == b.high && a.low == b.low; }
};
inline NameKey KeyOf(const char* padded) {
  uint64_t high;
  uint32_t low;
  std::memcpy(&high, padded, 8);
  std::memcpy(&low, padded + 8, 4);
  return {be64toh(high), be32toh(low)};
}

struct SortKey {
  uint64_t high, low;  // bytes 0-7 of a name; bytes 8-11 above its index
};

// A folder's entries in ascending DOS names.
struct Entries {
  std::vector<HostEntry> list;
  // The host names that are not DOS names, each ended by a zero byte.
  std::vector<char> names;
  std::vector<std::string> targets;  // the real targets of the links listed
  bool plain = false;  // every DOS name is its host name upper-cased
  mutable size_t hint = 0;  // the place of the name found last

  // The entry's host name; the byte after it is zero, as the host wants.
  std::string_view Host(const HostEntry& e) const {
    return e.host == kNoHost ? e.DosName() : std::string_view(names.data() + e.host, e.host_size);
  }
  const std::string& TargetOf(const HostEntry& e) const {
    static const std::string none;
    return e.link == kNoLink ? none : targets[e.link];
  }
  // The place of the first entry whose DOS name is not below e's.
  size_t LowerBound(const HostEntry& e) const {
    const NameKey key = KeyOf(e.name);
    return static_cast<size_t>(
        std::lower_bound(list.begin(), list.end(), key,
                         [](const HostEntry& x, NameKey k) { return KeyOf(x.name) < k; }) -
        list.begin());
  }
  // The entry of DOS name or host name `name` in any case, or nullptr.
  const HostEntry* Find(std::string_view name) const;
  // Gives e the host name host_name (at most 255 bytes), kept in the pool
  // unless it is e's DOS name as it stands, and as its DOS name its
  // upper-case form where that is valid (else none, for NameEntries).
  void TakeName(HostEntry& e, std::string_view host_name);
  // The same for a name ended by a zero byte with 16 bytes readable from
  // its start, as a read of the folder gives it, into an entry as made (its
  // DOS name all zeros).
  void TakeName(HostEntry& e, const char* host_name);
  // Puts host_name in the pool for entry e.
  void KeepHost(HostEntry& e, std::string_view host_name);
};


// Names the entries from their host names (given by TakeName, as a read
// leaves them) and puts them in ascending order of their DOS names, as a
// listing read afresh has them (keys: room for the work).
void NameEntries(Entries& s, std::vector<SortKey>& keys);
// Names the entries again, after the drive added or removed one.
void NameAgain(Entries& s, std::vector<SortKey>& keys);

// Room that reads of listings reuse.
struct ListingRoom {
  // The names the host gave, in room not filled first: a small folder
  // touches only the memory its names take.
  std::unique_ptr<char[]> dirents;
  size_t dirents_size = 0;
  std::vector<SortKey> keys;  // sorting one listing
};

// Reads the entries of the folder open as fd into s, named and in order:
// files, folders and links whose real target is a file or folder inside
// root and no folder on the way to this one (real_path: this folder's
// real path, asked for only when a link is met). 0 or the errno.
int ReadEntries(int fd, const std::string& root, const std::function<std::string()>& real_path,
                Entries& s, ListingRoom& room);

// Whether path lies in root or is root.
bool InsideRoot(std::string_view path, std::string_view root);

}  // namespace dos::folder
