// A folder's listing as the folder drive keeps it for the run: read from
// the host once, its entries named as DOS names them, in the order of
// their DOS names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dos::folder {

constexpr uint32_t kNoLink = UINT32_MAX;

// One entry as the drive lists it.
struct HostEntry {
  std::string dos_name;
  std::string other;  // the host name where it is not the DOS name, else empty
  uint32_t link = kNoLink;  // its real target in Entries::targets, for a link
  bool is_dir = false;
  const std::string& Host() const { return other.empty() ? dos_name : other; }
};

struct SortKey {
  uint64_t high, low;  // bytes 0-7 of a name; bytes 8-11 above its index
};

// A folder's entries in ascending DOS names.
struct Entries {
  std::vector<HostEntry> list;
  std::vector<std::string> targets;  // the real targets of the links listed
  bool plain = false;  // every DOS name is its host name upper-cased
  mutable size_t hint = 0;  // the place of the name found last

  const std::string& TargetOf(const HostEntry& e) const {
    static const std::string none;
    return e.link == kNoLink ? none : targets[e.link];
  }
  size_t LowerBound(std::string_view upper) const {
    return static_cast<size_t>(
        std::lower_bound(list.begin(), list.end(), upper,
                         [](const HostEntry& e, std::string_view q) { return e.dos_name < q; }) -
        list.begin());
  }
  // The entry of DOS name or host name `name` in any case, or nullptr.
  const HostEntry* Find(std::string_view name) const;
};


// Names the entries from their host names (held in dos_name, as a read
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
