// Listings of host folders: read once, named and put in the order of
// their DOS names.
#include "platform/dos/folder_listing.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/dos/host_files.h"
#include "platform/dos/names.h"

namespace dos::folder {

bool InsideRoot(std::string_view path, std::string_view root) {
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

const HostEntry* Entries::Find(std::string_view name) const {
  // Upper-cased in place on the stack: every open looks a name up.
  char held[64];
  std::string longer;
  std::string_view upper;
  if (name.size() <= sizeof held) {
    for (size_t i = 0; i < name.size(); ++i) held[i] = UpperChar(name[i]);
    upper = std::string_view(held, name.size());
  } else {
    longer.assign(name);
    UpperAscii(longer);
    upper = longer;
  }
  // Names are mostly looked up in the order of the listing: the one found
  // last and the one after it first.
  for (size_t i = hint; i < hint + 2 && i < list.size(); ++i)
    if (list[i].DosName() == upper) return &list[hint = i];
  const size_t at = LowerBound(upper);
  if (at < list.size() && list[at].DosName() == upper) return &list[hint = at];
  // A name that is no DOS name can still be a host name in another case.
  if (!IsValidShortName(upper))
    for (const HostEntry& e : list)
      if (EqualsIgnoreCase(Host(e), name)) return &e;
  return nullptr;
}

void Entries::KeepHost(HostEntry& e, std::string_view host_name) {
  e.host = static_cast<uint32_t>(names.size());
  e.host_size = static_cast<uint8_t>(host_name.size());
  names.resize(names.size() + host_name.size() + 1);
  std::memcpy(names.data() + e.host, host_name.data(), host_name.size());
  names.back() = '\0';
}

void Entries::TakeName(HostEntry& e, std::string_view host_name) {
  std::memset(e.name, 0, sizeof e.name);
  bool changed = false;
  const bool valid = UpperAsShortName(host_name, e.name, changed);
  e.size = valid ? static_cast<uint8_t>(host_name.size()) : 0;
  if (valid && !changed) e.host = kNoHost;
  else KeepHost(e, host_name);
}

namespace {

// Puts the indexes of raw in ascending order of the entries' DOS names
// (keys: room for the work); false when two names are the same. A DOS name
// has at most 12 bytes and no zero byte, so its bytes, padded with zeros
// and read most significant first, order as the name does: the sort
// compares integers instead of strings.
bool SortByDosName(const std::vector<HostEntry>& raw, std::vector<uint32_t>& order,
                   std::vector<SortKey>& keys) {
  keys.resize(order.size());
  for (size_t k = 0; k < order.size(); ++k) {
    const uint32_t i = order[k];
    uint64_t high;
    uint32_t low;
    std::memcpy(&high, raw[i].name, 8);
    std::memcpy(&low, raw[i].name + 8, 4);
    keys[k] = {be64toh(high), uint64_t{be32toh(low)} << 32 | i};
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  });
  bool distinct = true;
  for (size_t k = 0; k < keys.size(); ++k) {
    order[k] = static_cast<uint32_t>(keys[k].low);
    if (k > 0 && keys[k].high == keys[k - 1].high && keys[k].low >> 32 == keys[k - 1].low >> 32)
      distinct = false;
  }
  return distinct;
}

// Sets e's DOS name, of at most 12 bytes.
void SetDosName(HostEntry& e, std::string_view dos_name) {
  std::memset(e.name, 0, sizeof e.name);
  std::memcpy(e.name, dos_name.data(), dos_name.size());
  e.size = static_cast<uint8_t>(dos_name.size());
}

// Keeps in the pool only the host names that are not DOS names.
void DropSameNames(Entries& s) {
  Entries kept;
  for (HostEntry& e : s.list) {
    if (e.host == kNoHost) continue;
    const std::string_view host = s.Host(e);
    if (host == e.DosName()) e.host = kNoHost;
    else kept.KeepHost(e, host);
  }
  s.names = std::move(kept.names);
}

// Gives the entries aliases numbered in host-name order where their names
// are not valid as 8.3 or clash once upper-cased. True when every DOS name
// is still its host name upper-cased.
bool GiveAliases(Entries& s, std::vector<uint32_t>& order, std::vector<SortKey>& keys) {
  std::vector<HostEntry>& raw = s.list;
  std::sort(order.begin(), order.end(), [&s](uint32_t a, uint32_t b) {
    return s.Host(s.list[a]) < s.Host(s.list[b]);
  });
  std::vector<std::string> host_names(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) host_names[i] = s.Host(raw[order[i]]);
  const std::vector<std::string> dos_names = MakeDosNames(host_names);
  bool plain = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    HostEntry& e = raw[order[i]];
    // An alias past 12 bytes would need ten million others of its form.
    const std::string_view dos_name = std::string_view(dos_names[i]).substr(0, 12);
    if (e.host == kNoHost && dos_name != host_names[i]) s.KeepHost(e, host_names[i]);
    SetDosName(e, dos_name);
    plain = plain && EqualsIgnoreCase(dos_name, host_names[i]);
  }
  DropSameNames(s);
  SortByDosName(raw, order, keys);
  return plain;
}

// The entry `name` of the folder open as fd, a kind the drive lists,
// added to s.
void AddEntry(int fd, const std::string& root, const std::function<std::string()>& real_path,
              Entries& s, const char* name, unsigned type) {
  if (type == DT_UNKNOWN) {
    struct stat es;
    if (fstatat(fd, name, &es, AT_SYMLINK_NOFOLLOW) != 0) return;
    type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISREG(es.st_mode) ? DT_REG
           : S_ISLNK(es.st_mode) ? DT_LNK : DT_UNKNOWN;
  }
  if (type == DT_DIR || type == DT_REG) {
    HostEntry& e = s.list.emplace_back();
    s.TakeName(e, name);  // named by NameEntries
    e.is_dir = type == DT_DIR;
    return;
  }
  // Devices, pipes and sockets are no DOS files. A link counts when its
  // real target is a file or folder inside the drive and no folder on the
  // way to this one (whose real paths begin the real path of this one).
  if (type != DT_LNK) return;
  char real[PATH_MAX];
  if (!realpath(PathOf(fd, name).c_str(), real) || !InsideRoot(real, root)) return;
  struct stat ts;
  if (stat(real, &ts) != 0 || !(S_ISDIR(ts.st_mode) || S_ISREG(ts.st_mode))) return;
  if (S_ISDIR(ts.st_mode) && InsideRoot(real_path(), real)) return;
  HostEntry& e = s.list.emplace_back();
  s.TakeName(e, name);
  e.is_dir = S_ISDIR(ts.st_mode);
  e.link = static_cast<uint32_t>(s.targets.size());
  s.targets.emplace_back(real);
}

}  // namespace

void NameEntries(Entries& s, std::vector<SortKey>& keys) {
  std::vector<HostEntry>& raw = s.list;
  std::vector<uint32_t> order(raw.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  s.plain = std::all_of(raw.begin(), raw.end(), [](const HostEntry& e) { return e.size > 0; }) &&
            SortByDosName(raw, order, keys);
  if (!s.plain) s.plain = GiveAliases(s, order, keys);
  // Moved in place, one cycle of the permutation at a time (order[j] is the
  // entry that goes to j).
  for (uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    const HostEntry held = raw[i];
    uint32_t j = i;
    for (uint32_t from = order[j]; from != i; from = order[j]) {
      raw[j] = raw[from];
      order[j] = j;
      j = from;
    }
    raw[j] = held;
    order[j] = j;
  }
  s.hint = 0;
}

void NameAgain(Entries& s, std::vector<SortKey>& keys) {
  // Each name as a read gives it; one that is its DOS name stays so.
  for (HostEntry& e : s.list) {
    if (e.host == kNoHost) continue;
    bool changed = false;
    std::memset(e.name, 0, sizeof e.name);
    const bool valid = UpperAsShortName(s.Host(e), e.name, changed);
    e.size = valid ? e.host_size : 0;
    if (valid && !changed) e.host = kNoHost;  // its bytes left in the pool
  }
  NameEntries(s, keys);
}

int ReadEntries(int fd, const std::string& root, const std::function<std::string()>& real_path,
                Entries& s, ListingRoom& room) {
  // All names first, so that the entries are made in room of the right
  // size: a large folder's listing is never copied to grow.
  constexpr size_t kBatch = 64 * 1024;
  size_t used = 0;
  while (true) {
    if (room.dirents_size - used < kBatch) {
      // Grown by copying what was read; the rest is left as it comes.
      const size_t size = std::max(used + kBatch, 2 * room.dirents_size);
      auto grown = std::make_unique_for_overwrite<char[]>(size);
      if (used > 0) std::memcpy(grown.get(), room.dirents.get(), used);
      room.dirents = std::move(grown);
      room.dirents_size = size;
    }
    const ssize_t got = getdents64(fd, room.dirents.get() + used, room.dirents_size - used);
    if (got < 0) return errno;
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  const char* raw = room.dirents.get();
  const auto reclen = [raw](size_t at) {
    uint16_t n;
    std::memcpy(&n, raw + at + offsetof(dirent64, d_reclen), sizeof n);
    return n;
  };
  size_t count = 0;
  for (size_t at = 0; at < used; at += reclen(at)) ++count;
  s.list.reserve(count + count / 64 + 2);  // and room for the drive's own creates
  for (size_t at = 0; at < used; at += reclen(at)) {
    dirent64 de;  // copied out: the buffer keeps no alignment promise
    std::memcpy(&de, raw + at, offsetof(dirent64, d_name));
    const char* name = raw + at + offsetof(dirent64, d_name);
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
      AddEntry(fd, root, real_path, s, name, de.d_type);
  }
  // The names of a large folder are not kept beside its entries.
  if (room.dirents_size > 4 * kBatch) {
    room.dirents.reset();
    room.dirents_size = 0;
  }
  NameEntries(s, room.keys);
  if (s.names.capacity() > s.names.size() + s.names.size() / 4 + 256) s.names.shrink_to_fit();
  if (room.keys.capacity() > 4 * kBatch) std::vector<SortKey>().swap(room.keys);
  return 0;
}

}  // namespace dos::folder
