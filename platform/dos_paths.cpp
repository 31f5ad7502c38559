// DOS drives on host folders: 8.3 names and aliases, the cache of folder
// listings, path resolution, the current directories, the environment and
// the program arguments, and the pending I/O result.
//
// Safety: a DOS path never reaches the host as text. It is split into
// parts, `.` and `..` are applied to the parts, and every part is looked up
// in the listing of its folder, so `..` cannot climb above the drive's root
// and no part can carry a '/'. A symbolic link is followed only when its
// real target lies inside the drive's root; any other link is left out of
// the listings as if it were not there, and final opens use O_NOFOLLOW so
// that such a link is not followed by a create either. A listing keeps its
// folder open, and entries are opened, stat'ed and created relative to that
// descriptor; a folder is opened with O_NOFOLLOW when its listing is read.
// (A folder higher up swapped for a link by another process between the
// lookup and the use is not guarded against.)
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/host.h"

namespace dosfs {

// ---- DOS codes for host failures -----------------------------------------
//
//   errno                      DOS result
//   ENOENT                     2 file not found; 3 for a folder (Dir) or a
//                              create whose folder vanished (Create)
//   ENOTDIR, ENAMETOOLONG      3 path not found
//   EACCES, EPERM, EISDIR,     5 access denied
//   ELOOP (a link refused by
//   O_NOFOLLOW), EEXIST,
//   ETXTBSY, EBUSY, ENOTEMPTY,
//   EAGAIN, EINVAL
//   EMFILE, ENFILE             4 too many open files
//   ENOSPC, EDQUOT, EFBIG      101 disk full
//   EROFS                      150 write protected
//   ENXIO, ENODEV, ENOMEDIUM,  152 drive not ready (the medium is gone)
//   ESTALE, ENOTCONN
//   EIO                        100 for reading work (Lookup, Dir, Read),
//                              101 for writing work
//   anything else              100 for Read, 101 for Write and Create,
//                              5 otherwise
int16_t DosErrorForErrno(int err, HostOp op) {
  const bool writing = op == HostOp::Create || op == HostOp::Write ||
                       op == HostOp::Erase || op == HostOp::Attr;
  switch (err) {
    case ENOENT:
      return (op == HostOp::Dir || op == HostOp::Create)
                 ? dos_error::kPathNotFound
                 : dos_error::kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return dos_error::kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ELOOP:
    case EEXIST:
    case ETXTBSY:
    case EBUSY:
    case ENOTEMPTY:
    case EAGAIN:
    case EINVAL:
      return dos_error::kAccessDenied;
    case EMFILE:
    case ENFILE:
      return dos_error::kTooManyOpenFiles;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return dos_error::kDiskFull;
    case EROFS:
      return dos_error::kWriteProtected;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
    case ESTALE:
    case ENOTCONN:
      return dos_error::kDriveNotReady;
    case EIO:
      return writing ? dos_error::kDiskFull : dos_error::kReadPastEnd;
    default:
      if (op == HostOp::Read) return dos_error::kReadPastEnd;
      if (op == HostOp::Write || op == HostOp::Create) return dos_error::kDiskFull;
      return dos_error::kAccessDenied;
  }
}

// ---- 8.3 names ------------------------------------------------------------

namespace {

// A set of bytes, for tests made once per character of every name.
struct ByteSet {
  bool in[256] = {};
  constexpr explicit ByteSet(const char* bytes) {
    for (; *bytes; ++bytes) in[static_cast<unsigned char>(*bytes)] = true;
  }
  constexpr bool operator()(unsigned char c) const { return in[c]; }
};
constexpr ByteSet kNotInShortNames("\"*+,./:;<=>?[\\]|");
constexpr ByteSet kNotInParts("*?<>|\":");

bool IsShortNameChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && !kNotInShortNames(c);
}

char UpperChar(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperChar(a[i]) != UpperChar(b[i])) return false;
  return true;
}

// An alias part: upper case, blanks and dots dropped, any other character
// that DOS refuses replaced by '_'.
std::string AliasPart(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const char c = UpperChar(ch);
    if (c == ' ' || c == '.') continue;
    out += IsShortNameChar(static_cast<unsigned char>(c)) ? c : '_';
  }
  return out;
}

int Digits(unsigned n) {
  int d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

void UpperAscii(std::string& text) {
  for (char& c : text) c = UpperChar(c);
}

bool IsValidShortName(std::string_view name) {
  const size_t dot = name.find('.');
  const std::string_view base = name.substr(0, dot);
  const std::string_view ext =
      dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string_view::npos && ext.empty()) return false;  // "NAME."
  for (char c : base)
    if (!IsShortNameChar(static_cast<unsigned char>(c)) ||
        (c >= 'a' && c <= 'z'))
      return false;
  for (char c : ext)
    if (!IsShortNameChar(static_cast<unsigned char>(c)) ||
        (c >= 'a' && c <= 'z'))
      return false;
  return true;
}

std::vector<std::string> MakeDosNames(const std::vector<std::string>& host_names) {
  const size_t n = host_names.size();
  std::vector<std::string> names(n);
  // The common case on a DOS drive: every name is a valid DOS name once
  // upper-cased, and no two are the same then. No aliases, and nothing
  // for them to depend on.
  {
    bool plain = true;
    std::vector<std::string_view> raised;  // names that had lower case
    for (size_t i = 0; i < n && plain; ++i) {
      names[i] = host_names[i];
      UpperAscii(names[i]);
      plain = IsValidShortName(names[i]);
      if (plain && names[i] != host_names[i]) {
        plain = !std::binary_search(host_names.begin(), host_names.end(), names[i]);
        raised.push_back(names[i]);
      }
    }
    std::sort(raised.begin(), raised.end());
    if (plain && std::adjacent_find(raised.begin(), raised.end()) == raised.end())
      return names;
    names.assign(n, std::string());
  }
  std::vector<bool> needs_alias(n, false);
  std::unordered_set<std::string_view> taken;  // into names, which stay put
  // Highest number used per alias prefix and extension ("LONGFI.EXE").
  std::map<std::string, unsigned> highest;

  auto note_number = [&](const std::string& name) {
    const size_t tilde = name.find('~');
    if (tilde == std::string::npos || tilde == 0) return;
    const size_t dot = name.find('.');
    const size_t end = dot == std::string::npos ? name.size() : dot;
    if (tilde + 1 >= end) return;
    unsigned number = 0;
    for (size_t i = tilde + 1; i < end; ++i) {
      if (name[i] < '0' || name[i] > '9') return;
      number = number * 10 + static_cast<unsigned>(name[i] - '0');
    }
    const std::string key = name.substr(0, tilde) + "." +
                            (dot == std::string::npos ? "" : name.substr(dot + 1));
    unsigned& h = highest[key];
    h = std::max(h, number);
  };

  // First the names that are valid as they stand, so that no alias takes
  // one of them whatever the order.
  for (size_t i = 0; i < n; ++i) {
    std::string upper = host_names[i];
    UpperAscii(upper);
    if (IsValidShortName(upper) && !taken.count(upper)) {
      names[i] = std::move(upper);
      taken.insert(names[i]);
      if (names[i].find('~') != std::string::npos) note_number(names[i]);
    } else {
      needs_alias[i] = true;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (!needs_alias[i]) continue;
    std::string_view host = host_names[i];
    // The extension follows the last dot, unless that dot leads the name
    // (".profile" has none).
    size_t start = host.find_first_not_of('.');
    if (start == std::string_view::npos) start = host.size();
    const size_t dot = host.rfind('.');
    std::string base, ext;
    if (dot != std::string_view::npos && dot > start) {
      base = AliasPart(host.substr(0, dot));
      ext = AliasPart(host.substr(dot + 1)).substr(0, 3);
    } else {
      base = AliasPart(host);
    }
    if (base.empty()) base = "_";
    const std::string prefix = base.substr(0, 6);
    unsigned& h = highest[prefix + "." + ext];
    unsigned number = h;
    std::string alias;
    do {
      ++number;
      const size_t keep = static_cast<size_t>(std::max(0, 7 - Digits(number)));
      alias = base.substr(0, std::min<size_t>(keep, 6)) + "~" +
              std::to_string(number);
      if (!ext.empty()) alias += "." + ext;
    } while (taken.count(alias));
    h = number;
    names[i] = std::move(alias);
    taken.insert(names[i]);
  }
  return names;
}

// ---- drives and layer state ----------------------------------------------

namespace {

Drive drives[26];
char current_drive = 'C';
std::vector<std::pair<std::string, std::string>> environment;
std::vector<std::string> arguments;
std::string program_path;

int16_t pending = 0;
std::string pending_operation, pending_dos_path, pending_host_path;

Drive* DriveAt(char letter) {
  const char up = UpperChar(letter);
  if (up < 'A' || up > 'Z') return nullptr;
  Drive& d = drives[up - 'A'];
  return d.configured ? &d : nullptr;
}

}  // namespace

Drive* DriveFor(char letter) { return DriveAt(letter); }
char CurrentDrive() { return current_drive; }

bool Blocked(Io io) {
  if (pending == 0) return false;
  if (io == Io::Fetch) return true;
  const int code = pending;
  pending = 0;
  RuntimeError(code, pending_operation, pending_dos_path, pending_host_path);
}

void Fail(Io io, int16_t code, const char* operation, std::string_view dos_path,
          std::string_view host_path) {
  if (io == Io::Check)
    RuntimeError(code, operation, std::string(dos_path), std::string(host_path));
  pending = code;
  pending_operation = operation;
  pending_dos_path.assign(dos_path);
  pending_host_path.assign(host_path);
}

// ---- the directory cache --------------------------------------------------

DirListing::~DirListing() {
  if (fd >= 0) close(fd);
}

int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

int OpenEntry(const DirListing& l, const DirEntry& e, int flags, mode_t mode) {
  if (!e.target.empty()) return open(e.target.c_str(), flags, mode);
  if (l.fd >= 0) return openat(l.fd, e.host_name.c_str(), flags, mode);
  const std::string path = l.host_path + "/" + e.host_name;
  return open(path.c_str(), flags, mode);
}

int OpenInFolder(const DirListing& l, std::string_view name, int flags,
                 mode_t mode) {
  const std::string n(name);
  if (l.fd >= 0) return openat(l.fd, n.c_str(), flags, mode);
  const std::string path = l.host_path + "/" + n;
  return open(path.c_str(), flags, mode);
}

int StatEntry(const DirListing& l, const DirEntry& e, struct stat& st) {
  int r;
  if (!e.target.empty()) {
    r = stat(e.target.c_str(), &st);
  } else if (l.fd >= 0) {
    r = fstatat(l.fd, e.host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  } else {
    const std::string path = l.host_path + "/" + e.host_name;
    r = lstat(path.c_str(), &st);
  }
  if (r != 0) return errno;
  // An entry that has become a link since the listing was read is judged
  // by the next read, which checks where it leads.
  if (e.target.empty() && S_ISLNK(st.st_mode)) return ENOENT;
  return 0;
}

namespace {

struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const {
    return std::hash<std::string_view>{}(s);
  }
};

struct Cached {
  std::shared_ptr<DirListing> listing;
};

// Keyed by drive letter + host folder: the same folder seen from two drives
// is judged against each drive's root. Only the folders used last are
// kept, so that a walk over a whole drive needs no more memory than one
// over a single branch: the folders on the way down are used at every
// lookup below them and so stay.
std::unordered_map<std::string, Cached, KeyHash, std::equal_to<>> cache;
size_t cached_entries = 0;
uint64_t use_clock = 0;
// Changes whenever a listing enters or leaves the cache or is marked
// stale, so that a walk remembered under one generation is known to give
// the same result under it.
uint64_t cache_generation = 1;
constexpr size_t kMaxCachedListings = 64;
// Past this many entries the folders used longest ago go, whatever their
// number.
constexpr size_t kMaxCachedEntries = 200'000;
// A change in the same step of the file system's clock as the folder's
// last change would not show in its stamp: a listing read within one step
// of that change is racy. Where the step is not known, this long.
constexpr int64_t kRacyNs = 100'000'000;

}  // namespace

// Local Linux file systems take their times from the kernel's coarse clock,
// which runs up to one tick behind; FAT keeps times in steps of two
// seconds. ext2/3/4, tmpfs, FAT and exFAT give a file its blocks at the
// first write into them and write them in place afterwards.
FileSystemFacts FileSystemOf(int fd, dev_t dev) {
  struct Known {
    dev_t dev;
    FileSystemFacts facts;
  };
  static std::vector<Known> known;
  for (const Known& k : known)
    if (k.dev == dev) return k.facts;
  FileSystemFacts f;
  f.stamp_step_ns = kRacyNs;
  struct statfs fs;
  if (fstatfs(fd, &fs) == 0) {
    switch (static_cast<uint32_t>(fs.f_type)) {
      case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
      case TMPFS_MAGIC:
        f.writes_in_place = true;
        [[fallthrough]];
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case F2FS_SUPER_MAGIC:
      case OVERLAYFS_SUPER_MAGIC: {
        timespec tick{};
        int64_t tick_ns = 0;
        if (clock_getres(CLOCK_REALTIME_COARSE, &tick) == 0)
          tick_ns = static_cast<int64_t>(tick.tv_sec) * 1'000'000'000 + tick.tv_nsec;
        if (tick_ns <= 0 || tick_ns > 20'000'000) tick_ns = 20'000'000;
        f.stamp_step_ns = 2 * tick_ns + 1'000'000;
        break;
      }
      case MSDOS_SUPER_MAGIC:
      case EXFAT_SUPER_MAGIC:
        f.writes_in_place = true;
        f.stamp_step_ns = 2'100'000'000;
        break;
      default:
        break;
    }
  }
  if (known.size() < 32) known.push_back({dev, f});
  return f;
}

namespace {

// Whether a stamp with change time ctime, seen at realtime `seen`, is
// racy.
bool Racy(int fd, dev_t dev, const timespec& ctime, const timespec& seen) {
  const int64_t age_ns =
      (static_cast<int64_t>(seen.tv_sec) - ctime.tv_sec) * 1'000'000'000 +
      (seen.tv_nsec - ctime.tv_nsec);
  return age_ns < FileSystemOf(fd, dev).stamp_step_ns;
}
// A listing checked less than kRecentNs ago is taken as it is for a name it
// holds: the files of a folder being searched are opened one after another
// without a stat of the folder each. A name it does not hold, and a host
// call that fails on the name it gave, still cost a fresh look.

std::string key_buffer;

const std::string& KeyFor(char drive, std::string_view host_dir) {
  key_buffer.assign(1, drive);
  key_buffer.append(host_dir);
  return key_buffer;
}

bool SameStamp(const DirListing& l, const struct stat& st) {
  return l.dev == st.st_dev && l.ino == st.st_ino &&
         l.mtime.tv_sec == st.st_mtim.tv_sec &&
         l.mtime.tv_nsec == st.st_mtim.tv_nsec &&
         l.ctime.tv_sec == st.st_ctim.tv_sec &&
         l.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

bool InsideRoot(std::string_view path, std::string_view root) {
  if (path.size() < root.size() || path.substr(0, root.size()) != root)
    return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

struct RawEntry {
  std::string host_name;
  std::string target;
  bool is_dir;
};

// Room for the names of a few hundred entries per host call.
alignas(8) char dirent_buffer[64 * 1024];

std::shared_ptr<DirListing> ReadListing(char drive, std::string_view host_dir,
                                        int& err) {
  const Drive* d = DriveAt(drive);
  std::string dir_path(host_dir);
  // The folders of a host path are real folders (links are replaced by
  // their real targets), so the last of them must not be a link now.
  const int fd =
      open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  auto listing = std::make_shared<DirListing>();
  listing->fd = fd;  // closed with the listing from here on
  listing->host_path = dir_path;
  // Taken before the stamp, so that the age it gives is never too large.
  timespec seen;
  clock_gettime(CLOCK_REALTIME, &seen);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    err = errno;
    return nullptr;
  }
  listing->dev = st.st_dev;
  listing->ino = st.st_ino;
  listing->mtime = st.st_mtim;
  listing->ctime = st.st_ctim;
  // Kept between reads for their capacity.
  static std::vector<RawEntry> raw;
  static std::vector<uint32_t> order;
  static std::vector<std::string> host_names;
  raw.clear();
  std::string link_path;
  while (true) {
    const ssize_t n = getdents64(fd, dirent_buffer, sizeof dirent_buffer);
    if (n < 0) {
      err = errno;
      return nullptr;
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* de = reinterpret_cast<const dirent64*>(dirent_buffer + at);
      at += de->d_reclen;
      const char* name = de->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      unsigned type = de->d_type;
      if (type == DT_UNKNOWN) {
        struct stat es;
        if (fstatat(fd, name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(es.st_mode)   ? DT_DIR
               : S_ISREG(es.st_mode) ? DT_REG
               : S_ISLNK(es.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      if (type == DT_DIR || type == DT_REG) {
        raw.push_back({name, {}, type == DT_DIR});
      } else if (type == DT_LNK && d && !d->root.empty()) {
        // A link counts only when its real target is inside the drive.
        link_path = dir_path + "/" + name;
        char real[PATH_MAX];
        if (!realpath(link_path.c_str(), real)) continue;
        if (!InsideRoot(real, d->root)) continue;
        struct stat ts;
        if (stat(real, &ts) != 0) continue;
        if (!S_ISDIR(ts.st_mode) && !S_ISREG(ts.st_mode)) continue;
        raw.push_back({name, real, S_ISDIR(ts.st_mode)});
      }
      // Devices, pipes and sockets are not DOS files: left out.
    }
  }
  listing->racy = Racy(fd, st.st_dev, listing->ctime, seen);
  listing->checked_ns = MonotonicNs();

  // Aliases are numbered in host-name order, so they do not depend on the
  // order in which the host file system happens to return the names.
  order.resize(raw.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [](uint32_t a, uint32_t b) {
    return raw[a].host_name < raw[b].host_name;
  });
  host_names.resize(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) host_names[i] = std::move(raw[order[i]].host_name);
  std::vector<std::string> dos_names = MakeDosNames(host_names);
  listing->entries.reserve(raw.size());
  bool in_order = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i > 0 && !(listing->entries.back().dos_name < dos_names[i])) in_order = false;
    RawEntry& r = raw[order[i]];
    listing->entries.push_back({std::move(host_names[i]), std::move(dos_names[i]),
                                std::move(r.target), r.is_dir});
  }
  if (!in_order)
    std::sort(listing->entries.begin(), listing->entries.end(),
              [](const DirEntry& a, const DirEntry& b) {
                return a.dos_name < b.dos_name;
              });
  listing->plain = std::all_of(
      listing->entries.begin(), listing->entries.end(), [](const DirEntry& e) {
        return e.host_name.size() == e.dos_name.size() &&
               EqualsIgnoreCase(e.host_name, e.dos_name);
      });
  return listing;
}

// Takes a listing out of the cache. Whoever still holds it (a search) goes
// on with host paths.
void Drop(decltype(cache)::iterator it) {
  DirListing& l = *it->second.listing;
  cached_entries -= l.entries.size();
  if (l.fd >= 0) {
    close(l.fd);
    l.fd = -1;
  }
  cache.erase(it);
  ++cache_generation;
}

void MakeRoom(size_t entries) {
  while (!cache.empty() && (cache.size() >= kMaxCachedListings ||
                            cached_entries + entries > kMaxCachedEntries)) {
    // The eighth used longest ago go at once, so that a long walk looks
    // over the cache once in eight new folders rather than at each.
    std::vector<std::pair<uint64_t, decltype(cache)::iterator>> by_use;
    by_use.reserve(cache.size());
    for (auto it = cache.begin(); it != cache.end(); ++it)
      by_use.emplace_back(it->second.listing->last_use, it);
    const size_t n = std::max<size_t>(1, by_use.size() / 8);
    std::nth_element(by_use.begin(), by_use.begin() + (n - 1), by_use.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < n; ++i) Drop(by_use[i].second);
  }
}

// The folder found by key last: the files of one folder are opened one
// after another, each looking its folder up again.
struct LastLookup {
  uint64_t generation = 0;
  char drive = 0;
  std::string host_dir;
  decltype(cache)::iterator it;
};
LastLookup last_lookup;

decltype(cache)::iterator FindCached(char drive, std::string_view host_dir) {
  LastLookup& m = last_lookup;
  if (m.generation == cache_generation && m.drive == drive && m.host_dir == host_dir)
    return m.it;
  // Any change of the cache (which may move its elements) changes the
  // generation.
  m.it = cache.find(std::string_view(KeyFor(drive, host_dir)));
  m.generation = cache_generation;
  m.drive = drive;
  m.host_dir.assign(host_dir);
  return m.it;
}

enum class Got { Read, Checked, Trusted };

std::shared_ptr<const DirListing> Listing(char drive, std::string_view host_dir,
                                          Validate validate, int& err,
                                          Got& got) {
  err = 0;
  auto it = FindCached(drive, host_dir);
  if (it != cache.end() && !it->second.listing->stale) {
    DirListing& l = *it->second.listing;
    l.last_use = ++use_clock;
    if (validate == Validate::Trust ||
        (validate == Validate::Check && MonotonicNs() - l.checked_ns < kRecentNs)) {
      got = Got::Trusted;
      return it->second.listing;
    }
    struct stat st;
    if (stat(l.host_path.c_str(), &st) != 0) {
      err = errno;
      Drop(it);
      return nullptr;
    }
    // A listing the layer has just brought up to date itself is as good as
    // one checked a moment ago, though its stamp is new by necessity.
    const bool just_patched =
        l.patched_ns != 0 && MonotonicNs() - l.patched_ns < kRecentNs;
    if (SameStamp(l, st) &&
        !(validate == Validate::Fresh && l.racy && !just_patched)) {
      l.checked_ns = MonotonicNs();
      got = Got::Checked;
      return it->second.listing;
    }
  }
  if (it != cache.end()) Drop(it);
  std::shared_ptr<DirListing> fresh = ReadListing(drive, host_dir, err);
  if (!fresh && (err == EMFILE || err == ENFILE) && ReleaseDirDescriptors())
    fresh = ReadListing(drive, host_dir, err);
  if (!fresh) return nullptr;
  MakeRoom(fresh->entries.size());
  cached_entries += fresh->entries.size();
  fresh->last_use = ++use_clock;
  cache.emplace(KeyFor(drive, host_dir), Cached{fresh});
  ++cache_generation;
  got = Got::Read;
  return fresh;
}

std::string query_buffer;

const DirEntry* Search(const DirListing& l, std::string_view name) {
  query_buffer.assign(name);
  UpperAscii(query_buffer);
  auto it = std::lower_bound(
      l.entries.begin(), l.entries.end(), query_buffer,
      [](const DirEntry& e, const std::string& q) { return e.dos_name < q; });
  if (it != l.entries.end() && it->dos_name == query_buffer) return &*it;
  // A name that is no DOS name can still be a host name in another case.
  if (!IsValidShortName(query_buffer))
    for (const DirEntry& e : l.entries)
      if (EqualsIgnoreCase(e.host_name, name)) return &e;
  return nullptr;
}

}  // namespace

std::shared_ptr<const DirListing> GetListing(char drive, std::string_view host_dir,
                                             Validate validate, int& err) {
  Got got;
  return Listing(drive, host_dir, validate, err, got);
}

const DirEntry* FindEntry(char drive, std::string_view host_dir,
                          std::string_view name, Validate validate,
                          std::shared_ptr<const DirListing>& listing, int& err) {
  Got got;
  listing = Listing(drive, host_dir, validate, err, got);
  if (!listing) return nullptr;
  // Most often the file a search has just returned.
  if (const DirEntry* e = FoundEntryNamed(listing.get(), name)) return e;
  const DirEntry* e = Search(*listing, name);
  if (e || got == Got::Read || (got == Got::Checked && !listing->racy)) return e;
  listing = Listing(drive, host_dir, Validate::Fresh, err, got);
  if (!listing) return nullptr;
  return Search(*listing, name);
}

void InvalidateDir(char drive, std::string_view host_dir) {
  auto it = FindCached(drive, host_dir);
  if (it != cache.end()) it->second.listing->stale = true;
  ++cache_generation;
}

bool ListingIsExact(const DirListing& l) {
  struct stat st;
  return l.fd >= 0 && !l.racy && !l.stale && fstat(l.fd, &st) == 0 &&
         SameStamp(l, st);
}

void NoteOwnChange(char drive, std::string_view host_dir,
                   std::string_view host_name, bool gone, bool was_exact) {
  auto it = FindCached(drive, host_dir);
  if (it == cache.end()) return;
  ++cache_generation;
  DirListing& l = *it->second.listing;
  const int64_t now = MonotonicNs();
  // A search holding the listing must keep it as it was; a listing that
  // was not exact may miss changes made by others, which the new stamp
  // would hide; an alias may be renumbered by the change.
  bool patch = was_exact && it->second.listing.use_count() == 1 && !l.stale &&
               l.plain && l.fd >= 0;
  std::string dos_name(host_name);
  UpperAscii(dos_name);
  auto at = std::lower_bound(
      l.entries.begin(), l.entries.end(), dos_name,
      [](const DirEntry& e, const std::string& q) { return e.dos_name < q; });
  const bool there = at != l.entries.end() && at->dos_name == dos_name;
  if (gone) {
    patch = patch && there && at->host_name == host_name;
  } else {
    patch = patch && !there && IsValidShortName(dos_name);
  }
  timespec seen;
  clock_gettime(CLOCK_REALTIME, &seen);
  struct stat st;
  patch = patch && fstat(l.fd, &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino;
  if (!patch) {
    l.stale = true;
    return;
  }
  if (gone) {
    l.entries.erase(at);
    --cached_entries;
  } else {
    l.entries.insert(at, DirEntry{std::string(host_name), std::move(dos_name), {}, false});
    ++cached_entries;
  }
  l.mtime = st.st_mtim;
  l.ctime = st.st_ctim;
  l.racy = Racy(l.fd, l.dev, l.ctime, seen);
  l.checked_ns = now;
  l.patched_ns = now;
}

void ClearDirCache() {
  while (!cache.empty()) Drop(cache.begin());
  cached_entries = 0;
  ++cache_generation;
}

bool ReleaseDirDescriptors() {
  PrepareDrop();
  bool any = false;
  for (auto& [key, c] : cache) {
    if (c.listing->fd >= 0) {
      close(c.listing->fd);
      c.listing->fd = -1;
      any = true;
    }
  }
  return any;
}

// ---- path resolution ------------------------------------------------------

namespace {

Resolved resolved;
std::vector<std::string_view> parts;

// The folders of the last walk, as its parts spelled them and where they
// led. Taken as it stands while the cache has not changed: files of one
// folder are opened one after another.
struct WalkedFolders {
  uint64_t generation = 0;
  char drive = 0;
  std::vector<std::string> spelled;  // the parts
  std::vector<std::shared_ptr<const DirListing>> listings;  // one per part
  std::string host_path, dos_path;

  bool Matches(char d, size_t folders) const {
    if (generation != cache_generation || drive != d || spelled.size() != folders)
      return false;
    for (size_t i = 0; i < folders; ++i)
      if (spelled[i] != parts[i]) return false;
    return true;
  }
};
WalkedFolders walked;

// A part that can name a DOS entry: no control characters, wildcards or
// characters that DOS keeps for its own syntax.
bool IsPartOk(std::string_view part) {
  for (char ch : part) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || kNotInParts(c)) return false;
  }
  return true;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Splits path into the drive and the parts below the root, with the
// drive's current directory in front of a relative path and `.` and `..`
// applied. Returns 0 or the DOS error.
int16_t SplitPath(std::string_view path, char& letter, Drive*& drive) {
  parts.clear();
  if (path.size() >= 2 && path[1] == ':') {
    letter = UpperChar(path[0]);
    path.remove_prefix(2);
  } else {
    letter = current_drive;
  }
  drive = DriveAt(letter);
  if (!drive) return dos_error::kInvalidDrive;
  if (!drive->inserted) return dos_error::kDriveNotReady;
  auto add = [&](std::string_view part) -> bool {
    if (part.empty() || part == ".") return true;
    if (part == "..") {
      if (parts.empty()) return false;  // above the root
      parts.pop_back();
      return true;
    }
    parts.push_back(part);
    return true;
  };
  auto add_all = [&](std::string_view text) -> bool {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = start;
      while (end < text.size() && !IsSeparator(text[end])) ++end;
      if (!add(text.substr(start, end - start))) return false;
      start = end + 1;
    }
    return true;
  };
  if (path.empty() || !IsSeparator(path[0]))
    if (!add_all(drive->cwd)) return dos_error::kPathNotFound;
  if (!add_all(path)) return dos_error::kPathNotFound;
  return 0;
}

bool EnsureRoot(Drive& d) {
  if (!d.root.empty()) return true;
  char real[PATH_MAX];
  if (!realpath(d.folder.c_str(), real)) return false;
  d.root = real;
  return true;
}

void Descend(Resolved& r, const DirEntry& e) {
  if (!e.target.empty()) {
    r.host_path = e.target;
  } else {
    r.host_path += '/';
    r.host_path += e.host_name;
  }
  r.dos_path += '\\';
  r.dos_path += e.dos_name;
}

// Walks the folders of `parts` (all of them with folder_only, else all but
// the last); then looks up the last part.
Resolved& Walk(std::string_view path, bool folder_only) {
  Resolved& r = resolved;
  // Field by field, so that the path buffers keep their capacity.
  r.error = 0;
  r.drive = 0;
  r.is_root = false;
  r.name_invalid = false;
  r.parent.reset();
  r.entry = nullptr;
  r.final_name = {};
  r.host_path.clear();
  r.dos_path.clear();
  r.trusted = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Drive* d = nullptr;
    r.error = SplitPath(path, r.drive, d);
    r.dos_path.assign(1, r.drive);
    r.dos_path += ':';
    if (r.error != 0) return r;
    if (!EnsureRoot(*d)) {
      r.error = dos_error::kDriveNotReady;
      return r;
    }
    r.host_path = d->root;
    r.parent.reset();
    r.entry = nullptr;
    r.trusted = attempt == 0;
    r.is_root = parts.empty();
    const size_t folders = folder_only ? parts.size()
                                       : (parts.empty() ? 0 : parts.size() - 1);
    bool again = false;
    if (attempt == 0 && walked.Matches(r.drive, folders)) {
      r.host_path = walked.host_path;
      r.dos_path = walked.dos_path;
      for (const auto& l : walked.listings) l->last_use = ++use_clock;
    } else {
      walked.generation = 0;
      walked.spelled.clear();
      walked.listings.clear();
    }
    for (size_t i = walked.generation ? folders : 0; i < folders && !again; ++i) {
      if (!IsPartOk(parts[i])) {
        r.error = dos_error::kPathNotFound;
        return r;
      }
      std::shared_ptr<const DirListing> listing;
      int err = 0;
      const DirEntry* e =
          FindEntry(r.drive, r.host_path, parts[i],
                    attempt == 0 ? Validate::Trust : Validate::Check, listing, err);
      if (!listing) {
        // A folder trusted from the cache may have gone; look once more
        // with every listing checked.
        if (attempt == 0 && (err == ENOENT || err == ENOTDIR) && i > 0) {
          again = true;
          break;
        }
        r.error = (i == 0 && err == ENOENT) ? dos_error::kDriveNotReady
                                            : DosErrorForErrno(err, HostOp::Dir);
        return r;
      }
      if (!e || !e->is_dir) {
        r.error = dos_error::kPathNotFound;
        return r;
      }
      Descend(r, *e);
      if (attempt == 0) {
        walked.spelled.emplace_back(parts[i]);
        walked.listings.push_back(std::move(listing));
      }
    }
    if (again) {
      ClearDirCache();
      continue;
    }
    if (attempt == 0 && !walked.generation) {
      walked.generation = cache_generation;
      walked.drive = r.drive;
      walked.host_path = r.host_path;
      walked.dos_path = r.dos_path;
    }
    if (folder_only || parts.empty()) return r;

    const std::string_view last = parts.back();
    r.final_name = last;
    if (!IsPartOk(last)) {
      r.name_invalid = true;
      r.host_path += '/';
      r.host_path += last;
      r.dos_path += '\\';
      r.dos_path += last;
      return r;
    }
    int err = 0;
    const DirEntry* e = FindEntry(r.drive, r.host_path, last, Validate::Check,
                                  r.parent, err);
    if (!r.parent) {
      if (attempt == 0 && (err == ENOENT || err == ENOTDIR) && folders > 0) {
        ClearDirCache();
        continue;
      }
      r.error = (folders == 0 && err == ENOENT) ? dos_error::kDriveNotReady
                                                : DosErrorForErrno(err, HostOp::Dir);
      return r;
    }
    r.entry = e;
    if (e) {
      Descend(r, *e);
    } else {
      r.host_path += '/';
      r.host_path += last;
      r.dos_path += '\\';
      const size_t at = r.dos_path.size();
      r.dos_path += last;
      for (size_t i = at; i < r.dos_path.size(); ++i)
        r.dos_path[i] = UpperChar(r.dos_path[i]);
    }
    return r;
  }
  return r;
}

}  // namespace

Resolved& ResolvePath(std::string_view path) { return Walk(path, false); }

Resolved& ResolveFolder(std::string_view path) {
  size_t cut = path.size();
  while (cut > 0 && !IsSeparator(path[cut - 1])) --cut;
  std::string_view folder = path.substr(0, cut);
  std::string_view name = path.substr(cut);
  // "C:NAME" keeps its drive with the folder.
  if (cut == 0 && path.size() >= 2 && path[1] == ':') {
    folder = path.substr(0, 2);
    name = path.substr(2);
  }
  Resolved& r = Walk(folder, true);
  r.final_name = name;
  return r;
}

}  // namespace dosfs

using namespace dosfs;

// ---- start-up and drive changes -------------------------------------------

bool StartDos(const MachineConfig& config, const std::vector<std::string>& args,
              std::string& error) {
  CloseAllFiles();
  ResetSearches();
  ResetFiles();
  ForgetFound();
  ClearDirCache();
  pending = 0;
  for (Drive& d : drives) d = Drive();
  for (const auto& [key, dc] : config.drives) {
    const char letter = UpperChar(dc.letter ? dc.letter : key);
    if (letter < 'A' || letter > 'Z') {
      error = std::string("invalid drive letter ") + letter;
      return false;
    }
    Drive& d = drives[letter - 'A'];
    d.configured = true;
    d.inserted = dc.inserted;
    d.write_protected = dc.write_protected;
    d.folder = dc.host_path.string();
    EnsureRoot(d);
  }
  environment = config.env;
  arguments = args;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  program_path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();

  // The current drive and directory.
  std::string_view cwd = config.cwd;
  char letter = 'C';
  if (cwd.size() >= 2 && cwd[1] == ':') {
    letter = UpperChar(cwd[0]);
  } else if (!config.drives.empty() && !DriveAt('C')) {
    letter = UpperChar(config.drives.begin()->first);
  }
  Drive* d = DriveAt(letter);
  if (!d) {
    error = "[dos] cwd " + config.cwd + " names no configured drive";
    return false;
  }
  current_drive = letter;
  if (!d->inserted) {
    // Nothing to look at: the text is kept as it stands.
    const std::string full = FExpand(cwd);
    d->cwd = full.size() > 3 ? full.substr(3) : std::string();
    if (!d->cwd.empty() && d->cwd.back() == '\\') d->cwd.pop_back();
    return true;
  }
  if (!EnsureRoot(*d)) {
    error = "drive " + std::string(1, letter) + ": folder " + d->folder +
            " cannot be found";
    return false;
  }
  Resolved& r = ResolvePath(cwd);
  if (r.error != 0 || !(r.is_root || (r.entry && r.entry->is_dir))) {
    error = "[dos] cwd " + config.cwd + " is not a directory of drive " +
            std::string(1, letter) + ":";
    return false;
  }
  d->cwd = r.dos_path.size() > 3 ? r.dos_path.substr(3) : std::string();
  return true;
}

void SetDriveInserted(char letter, bool inserted) {
  if (Drive* d = DriveAt(letter)) {
    d->inserted = inserted;
    // Another medium may have come: nothing cached from it holds.
    d->root.clear();
    if (inserted) EnsureRoot(*d);
    ForgetFound();
    ClearDirCache();
  }
}

void SetDriveWriteProtected(char letter, bool write_protected) {
  if (Drive* d = DriveAt(letter)) d->write_protected = write_protected;
}

// ---- current directories and names ----------------------------------------

int16_t IoResult() {
  const int16_t code = pending;
  pending = 0;
  return code;
}

std::string GetDir(uint8_t drive) {
  char letter = current_drive;
  if (drive != 0) {
    if (drive > 26) return std::string();
    letter = static_cast<char>('A' + drive - 1);
  }
  std::string dir(1, letter);
  dir += ":\\";
  if (const Drive* d = DriveAt(letter)) dir += d->cwd;
  return dir;
}

void ChDir(std::string_view path, Io io) {
  if (Blocked(io)) return;
  if (path.empty()) {
    Fail(io, dos_error::kPathNotFound, "ChDir", path, "");
    return;
  }
  Resolved& r = ResolvePath(path);
  if (r.error != 0) {
    Fail(io, r.error, "ChDir", r.dos_path, r.host_path);
    return;
  }
  if (!r.is_root && !(r.entry && r.entry->is_dir)) {
    Fail(io, dos_error::kPathNotFound, "ChDir", r.dos_path, r.host_path);
    return;
  }
  Drive* d = DriveAt(r.drive);
  d->cwd = r.dos_path.size() > 3 ? r.dos_path.substr(3) : std::string();
  if (path.size() >= 2 && path[1] == ':') current_drive = r.drive;
}

std::string FExpand(std::string_view path) {
  char letter = current_drive;
  if (path.size() >= 2 && path[1] == ':') {
    letter = UpperChar(path[0]);
    path.remove_prefix(2);
  }
  std::vector<std::string> out;
  auto add_all = [&](std::string_view text) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = start;
      while (end < text.size() && !IsSeparator(text[end])) ++end;
      const std::string_view part = text.substr(start, end - start);
      if (part == "..") {
        if (!out.empty()) out.pop_back();
      } else if (!part.empty() && part != ".") {
        out.emplace_back(part);
      }
      start = end + 1;
    }
  };
  if (path.empty() || !IsSeparator(path[0]))
    if (const Drive* d = DriveAt(letter)) add_all(d->cwd);
  add_all(path);
  std::string full(1, letter);
  full += ":\\";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) full += '\\';
    full += out[i];
  }
  if (!out.empty() && !path.empty() && IsSeparator(path.back())) full += '\\';
  UpperAscii(full);
  return full;
}

std::string GetEnv(std::string_view name) {
  for (const auto& [key, value] : environment)
    if (EqualsIgnoreCase(key, name)) return value;
  return std::string();
}

int ParamCount() { return static_cast<int>(arguments.size()); }

std::string ParamStr(int index) {
  if (index == 0) {
    if (program_path.empty()) {
      char exe[PATH_MAX];
      const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
      if (n > 0) program_path.assign(exe, static_cast<size_t>(n));
    }
    return program_path;
  }
  if (index < 0 || index > ParamCount()) return std::string();
  return arguments[static_cast<size_t>(index - 1)];
}
