// Listings of host folders: read once, named and put in the order of
// their DOS names.
#include "platform/dos/folder_listing.h"

#include <dirent.h>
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
  // A DOS name has at most 12 bytes: the name is upper-cased once into a
  // key, and entries are compared by their keys.
  if (name.size() <= 12) {
    char upper[16] = {};
    CopyShort(upper, name.data(), name.size());
    uint64_t half[2];
    std::memcpy(half, upper, sizeof half);
    half[0] = UpperEight(half[0]);
    half[1] = UpperEight(half[1]);
    std::memcpy(upper, half, sizeof half);
    const NameKey key = KeyOf(upper);
    const auto same = [&](const HostEntry& e) {
      return e.size == name.size() && KeyOf(e.name) == key;
    };
    // Names are mostly looked up in the order of the listing: the one
    // found last and the one after it first.
    for (size_t i = hint; i < hint + 2 && i < list.size(); ++i)
      if (same(list[i])) return &list[hint = i];
    size_t lo = 0, hi = list.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (KeyOf(list[mid].name) < key) lo = mid + 1;
      else hi = mid;
    }
    if (lo < list.size() && same(list[lo])) return &list[hint = lo];
    // Upper-cased already: valid where its upper-case form is.
    bool valid, changed;
    char scratch[13];
    if (UpperAsShortName(upper, scratch, valid, changed) == name.size() && valid) return nullptr;
  }
  // A name that is no DOS name can still be a host name in another case.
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

namespace {

// Entries::TakeName for a name as a read gives it, made inline into the
// read of a folder's names.
inline void TakeReadName(Entries& s, HostEntry& e, const char* host_name) {
  bool valid, changed;
  const size_t size = UpperAsShortName(host_name, e.name, valid, changed);
  e.size = valid ? static_cast<uint8_t>(size) : 0;
  if (!valid || changed) s.KeepHost(e, std::string_view(host_name, size));
}

}  // namespace

void Entries::TakeName(HostEntry& e, const char* host_name) { TakeReadName(*this, e, host_name); }

void Entries::TakeName(HostEntry& e, std::string_view host_name) {
  e.host = kNoHost;
  if (!host_name.empty() && host_name.size() <= 12) {
    // Padded as a read gives a name, to be named all at once.
    char padded[16] = {};
    std::memcpy(padded, host_name.data(), host_name.size());
    if (std::strlen(padded) == host_name.size()) return TakeName(e, padded);
  }
  std::memset(e.name, 0, sizeof e.name);
  bool changed = false;
  const bool valid = UpperAsShortName(host_name, e.name, changed);
  e.size = valid ? static_cast<uint8_t>(host_name.size()) : 0;
  if (valid && !changed) e.host = kNoHost;
  else KeepHost(e, host_name);
}

namespace {

// Puts into keys the indexes of raw (below its name key) in ascending order
// of the entries' DOS names; false when two names are the same. A DOS name
// has at most 12 bytes and no zero byte, so its bytes, padded with zeros
// and read most significant first, order as the name does: the sort
// compares integers instead of strings.
bool SortByDosName(const std::vector<HostEntry>& raw, std::vector<SortKey>& keys) {
  keys.resize(raw.size());
  for (uint32_t i = 0; i < raw.size(); ++i) {
    const NameKey key = KeyOf(raw[i].name);
    keys[i] = {key.high, uint64_t{key.low} << 32 | i};
  }
  const auto before = [](const SortKey& a, const SortKey& b) {
    return a.high < b.high || (a.high == b.high && a.low < b.low);
  };
  if (keys.size() > 32) {
    std::sort(keys.begin(), keys.end(), before);
  } else {
    // A small folder, as most are: each key moved down to its place.
    for (size_t k = 1; k < keys.size(); ++k) {
      const SortKey held = keys[k];
      size_t j = k;
      for (; j > 0 && before(held, keys[j - 1]); --j) keys[j] = keys[j - 1];
      keys[j] = held;
    }
  }
  for (size_t k = 1; k < keys.size(); ++k)
    if (keys[k].high == keys[k - 1].high && keys[k].low >> 32 == keys[k - 1].low >> 32)
      return false;
  return true;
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
bool GiveAliases(Entries& s, std::vector<SortKey>& keys) {
  std::vector<HostEntry>& raw = s.list;
  std::vector<uint32_t> order(raw.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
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
  SortByDosName(raw, keys);
  return plain;
}

// The kind of entry `name` of the folder open as fd, as a read names it,
// for a host that does not tell.
unsigned TypeOf(int fd, const char* name) {
  struct stat es;
  if (fstatat(fd, name, &es, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  return S_ISDIR(es.st_mode) ? DT_DIR : S_ISREG(es.st_mode) ? DT_REG
         : S_ISLNK(es.st_mode) ? DT_LNK : DT_UNKNOWN;
}

// The link `name` of the folder open as fd into e, when it counts: its real
// target is a file or folder inside the drive and no folder on the way to
// this one (whose real paths begin the real path of this one). Out of line:
// the room it takes for a path is not made for every entry read.
[[gnu::noinline]] bool TakeLink(int fd, const std::string& root,
                                const std::function<std::string()>& real_path, Entries& s,
                                HostEntry& e, const char* name) {
  char real[PATH_MAX];
  if (!realpath(PathOf(fd, name).c_str(), real) || !InsideRoot(real, root)) return false;
  struct stat ts;
  if (stat(real, &ts) != 0 || !(S_ISDIR(ts.st_mode) || S_ISREG(ts.st_mode))) return false;
  if (S_ISDIR(ts.st_mode) && InsideRoot(real_path(), real)) return false;
  s.TakeName(e, name);
  e.is_dir = S_ISDIR(ts.st_mode);
  e.link = static_cast<uint32_t>(s.targets.size());
  s.targets.emplace_back(real);
  return true;
}

// Moves the entries of a large folder in place into the order of keys (the
// index of the entry that goes to k below each key), one cycle of the
// permutation at a time, so that the folder never stands twice in memory.
void MoveInOrder(std::vector<HostEntry>& raw, std::vector<SortKey>& keys) {
  const auto from = [&keys](size_t k) { return static_cast<uint32_t>(keys[k].low); };
  // An entry in its place has its own index below its key.
  const auto placed = [&keys](uint32_t j) { keys[j].low = (keys[j].low >> 32 << 32) | j; };
  for (uint32_t i = 0; i < raw.size(); ++i) {
    if (from(i) == i) continue;
    const HostEntry held = raw[i];
    uint32_t j = i;
    for (uint32_t f = from(j); f != i; f = from(j)) {
      raw[j] = raw[f];
      placed(j);
      j = f;
    }
    raw[j] = held;
    placed(j);
  }
}

}  // namespace

void NameEntries(Entries& s, std::vector<SortKey>& keys) {
  std::vector<HostEntry>& raw = s.list;
  s.plain = std::all_of(raw.begin(), raw.end(), [](const HostEntry& e) { return e.size > 0; }) &&
            SortByDosName(raw, keys);
  if (!s.plain) s.plain = GiveAliases(s, keys);
  s.hint = 0;
  if (raw.size() > 256) return MoveInOrder(raw, keys);
  // A small folder is copied out in order, into room as large as before
  // (the drive's own creates go there).
  std::vector<HostEntry> sorted;
  sorted.reserve(raw.capacity());
  for (const SortKey& k : keys) sorted.push_back(raw[static_cast<uint32_t>(k.low)]);
  raw.swap(sorted);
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
  // Past the last name there are more than 16 bytes of room (its names
  // are read 16 bytes at a time).
  const char* raw = room.dirents.get();
  const auto reclen = [raw](size_t at) {
    uint16_t n;
    std::memcpy(&n, raw + at + offsetof(dirent64, d_reclen), sizeof n);
    return n;
  };
  size_t count = 0;
  for (size_t at = 0; at < used; at += reclen(at)) ++count;
  // Made in place, and cut to the entries listed.
  s.list.reserve(count + count / 64 + 2);  // and room for the drive's own creates
  s.list.resize(count);
  size_t listed = 0;
  for (size_t at = 0; at < used; at += reclen(at)) {
    const char* name = raw + at + offsetof(dirent64, d_name);
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    unsigned type = static_cast<unsigned char>(raw[at + offsetof(dirent64, d_type)]);
    if (type == DT_UNKNOWN) type = TypeOf(fd, name);
    HostEntry& e = s.list[listed];
    // Devices, pipes and sockets are no DOS files.
    if (type == DT_DIR || type == DT_REG) {
      TakeReadName(s, e, name);  // named by NameEntries
      e.is_dir = type == DT_DIR;
      ++listed;
    } else if (type == DT_LNK && TakeLink(fd, root, real_path, s, e, name)) {
      ++listed;
    }
  }
  s.list.resize(listed);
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
