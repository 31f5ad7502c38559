// The host-folder drive.
//
// Safety: a DOS path never reaches the host as text. Every part is looked
// up in the listing of its folder and opened relative to the folder's
// descriptor with O_NOFOLLOW, so `..` cannot climb above the root and no
// part can carry a '/'. A symbolic link is listed only when its real target
// lies inside the drive's root and is no folder already on the way to it
// (a link back to an ancestor would make walks endless); it is then reached
// by that real target.
//
// Cost: the folders on the way to the last path used stay open, each with
// the listing last read of it. A search takes that listing while the
// folder's change stamp is as it was (for a large folder: while its watch
// reports no change, see the watched folders below), else reads it afresh.
// A look-up takes a name from the listing it has when the folder holds no
// aliases (the open that follows fails if the name has gone, and the
// folder is then read again), and otherwise, or for a name it does not
// hold, only when the listing would do for a search. A folder on the way
// is taken as it is when its parent's stamp was checked less than a
// millisecond ago. A file closed unwritten stays open in its folder until
// the same entry is opened again, which then only checks that the entry
// is still that file. Long runs of appended records are gathered (see the
// open files below).
#include "platform/dos/folder_drive.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/resource.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "platform/dos.h"
#include "platform/dos/names.h"
#include "platform/host.h"

namespace dos {

// ---- DOS codes for host failures -----------------------------------------
//
// ENOENT is 3 for a folder or for a create whose folder vanished; EIO is
// 101 for work that writes and 100 else; an errno not named here is 100 for
// Read, 101 for Write and Create, and 5 else.
Error DosErrorForErrno(int err, HostOp op) {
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

namespace {

constexpr char kAttrName[] = "user.DOSATTRIB";
constexpr uint8_t kStoredBits = 0x01 | 0x02 | 0x04 | 0x20;
constexpr uint8_t kFolderBit = 0x10;
constexpr int64_t kTrustNs = 1'000'000;

int64_t NowNs(clockid_t clock) {
  timespec t;
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t Ns(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// ---- watched folders -------------------------------------------------------
//
// A large folder is watched from its first listing until a search walks
// it. Its listing holds for as long as the watch reports no change to its
// names but the drive's own creates, which go into the listing as they are
// made: the folder's stamp cannot tell an own change from another
// program's made just before it, nor anything within one clock step of a
// read. Only folders of local file systems are watched, where every change
// is reported, whoever makes it.

constexpr int64_t kWatchFrom = 16 * 1024;  // the folder's size on the host

// Whether a watch on the folder open as fd sees every change to it.
bool Watchable(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  const uint32_t type = static_cast<uint32_t>(fs.f_type);
  return type == EXT4_SUPER_MAGIC || type == XFS_SUPER_MAGIC ||  // ext2/3 too
         type == BTRFS_SUPER_MAGIC || type == F2FS_SUPER_MAGIC || type == TMPFS_MAGIC;
}

struct Watches {
  struct Watch {
    uint64_t changes = 0;          // reported changes, own creates not counted
    bool gone = false;             // the host dropped the watch
    std::vector<std::string> own;  // own creates listed, not yet reported
  };
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  std::map<int, Watch> by_wd;

  ~Watches() {
    if (fd >= 0) close(fd);
  }
  // Watches the folder open as folder_fd: its watch, or -1.
  int Add(int folder_fd) {
    if (fd < 0) return -1;
    const std::string path = "/proc/self/fd/" + std::to_string(folder_fd);
    const int wd = inotify_add_watch(fd, path.c_str(), IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                                          IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR);
    if (wd >= 0) by_wd.try_emplace(wd);
    return wd;
  }
  // Another open folder of the same host folder may have had the same
  // watch: it then finds it gone.
  void Drop(int wd) {
    const auto it = by_wd.find(wd);
    if (it == by_wd.end()) return;
    if (!it->second.gone) inotify_rm_watch(fd, wd);
    by_wd.erase(it);
  }
  // Takes in what the host has reported so far.
  void Drain() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        Note(*e);
      }
  }
  void Note(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {  // events were lost: every watch changed
      for (auto& [wd, w] : by_wd) {
        ++w.changes;
        w.own.clear();
      }
      return;
    }
    const auto it = by_wd.find(e.wd);
    if (it == by_wd.end()) return;
    Watch& w = it->second;
    w.gone = w.gone || (e.mask & IN_IGNORED);
    if ((e.mask & IN_CREATE) && e.len > 0 && !w.own.empty() && w.own.front() == e.name) {
      w.own.erase(w.own.begin());
      return;
    }
    ++w.changes;
  }
  // The count of changes of the live watch wd, after what the host has
  // reported; false when the watch is gone.
  bool Count(int wd, uint64_t& changes) {
    Drain();
    const auto it = by_wd.find(wd);
    if (it == by_wd.end() || it->second.gone) return false;
    changes = it->second.changes;
    return true;
  }
};

// An open host folder.
struct HostFolder {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::shared_ptr<Watches> watches;  // and its watch there, -1 for none
  int wd = -1;
  bool read = false;  // listed before: to be read again from its start
  int64_t host_size = 0;  // its size on the host when opened: room for a listing
  // A file of the folder the program closed without writing to it, kept
  // open for the next open of the same entry for reading and writing (the
  // program closes a file and opens it again around each subfolder): that
  // open then costs one look at the entry, which shows whether it still is
  // the same file.
  int parked = -1;
  std::string parked_name;
  dev_t parked_dev = 0;
  ino_t parked_ino = 0;
  ~HostFolder() {
    Unpark();
    if (wd >= 0) watches->Drop(wd);
    if (fd >= 0) close(fd);
  }
  void Park(int file_fd, const std::string& name, dev_t file_dev, ino_t file_ino) {
    Unpark();
    parked = file_fd;
    parked_name = name;
    parked_dev = file_dev;
    parked_ino = file_ino;
  }
  void Unpark() {
    if (parked >= 0) close(parked);
    parked = -1;
  }
  // Closes the parked file of entry `name`, before it is erased or renamed.
  void Drop(const std::string& name) {
    if (parked_name == name) Unpark();
  }
  // The parked descriptor of entry `name` when it still is that file,
  // regular, writable and neither immutable nor append-only, and its size;
  // else -1.
  int Unpark(const std::string& name, int64_t& size) {
    if (parked < 0 || parked_name != name) return -1;
    const int file_fd = parked;
    parked = -1;
    struct statx sx;
    constexpr uint64_t kRefusing = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    size = -1;
    if (statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE, &sx) == 0 &&
        S_ISREG(sx.stx_mode) && (sx.stx_mode & S_IWUSR) && sx.stx_ino == parked_ino &&
        makedev(sx.stx_dev_major, sx.stx_dev_minor) == parked_dev &&
        !(sx.stx_attributes & sx.stx_attributes_mask & kRefusing)) {
      if (sx.stx_mask & STATX_SIZE) size = static_cast<int64_t>(sx.stx_size);
      return file_fd;
    }
    close(file_fd);
    return -1;
  }
  // The name of an entry as a path the host resolves through the folder's
  // descriptor, for the calls that have no form relative to a descriptor.
  std::string PathOf(std::string_view name) const {
    return "/proc/self/fd/" + std::to_string(fd) + "/" + std::string(name);
  }
};

struct HostEntry {
  std::string host_name, dos_name;
  std::string target;  // a link's real target inside the drive, else empty
  bool is_dir = false;
};

struct SortKey {
  uint64_t high, low;  // bytes 0-7 of a name; bytes 8-11 above its index
};

// A folder's entries as read at one moment, in ascending DOS names.
struct Snapshot {
  std::shared_ptr<HostFolder> folder;
  int64_t mtime = 0, ctime = 0;  // the folder's stamp when read
  bool racy = false;   // read within one clock step of the folder's change
  bool plain = false;  // every DOS name is its host name upper-cased
  int wd = -1;            // the folder's watch when read, if it had one,
  uint64_t changes = 0;   // and its count of changes then
  std::vector<HostEntry> entries;
  mutable size_t hint = 0;  // the place of the name found last
  // The folders from the root to this one, by identity: a link to one of
  // them is left out.
  std::vector<std::pair<dev_t, ino_t>> way;

  const HostEntry* Find(std::string_view name) const {
    std::string upper(name);
    UpperAscii(upper);
    // Names are mostly looked up in the order of the listing: the one
    // found last and the one after it first.
    for (size_t i = hint; i < hint + 2 && i < entries.size(); ++i)
      if (entries[i].dos_name == upper) {
        hint = i;
        return &entries[i];
      }
    auto it = std::lower_bound(
        entries.begin(), entries.end(), upper,
        [](const HostEntry& e, const std::string& q) { return e.dos_name < q; });
    if (it != entries.end() && it->dos_name == upper) {
      hint = static_cast<size_t>(it - entries.begin());
      return &*it;
    }
    // A name that is no DOS name can still be a host name in another case.
    if (!IsValidShortName(upper))
      for (const HostEntry& e : entries)
        if (EqualsIgnoreCase(e.host_name, name)) return &e;
    return nullptr;
  }
};

// Parses the stored text "0xNN"; -1 when it is none.
int ParseStored(const char* text, ssize_t n) {
  if (n < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return -1;
  int value = 0;
  ssize_t i = 2;
  for (; i < n && text[i] != '\0'; ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return -1;
    value = (value * 16 + digit) & 0xFFFF;
  }
  return i == 2 ? -1 : value & 0xFF;
}

// The attribute byte of an entry from its mode and its stored text (n < 0:
// none). A folder keeps read-only only in the stored text.
uint8_t AttributesOf(mode_t mode, const char* text, ssize_t n) {
  const bool dir = S_ISDIR(mode);
  const int stored = n > 0 ? ParseStored(text, n) : -1;
  uint8_t attr = dir ? kFolderBit : 0;
  if (stored >= 0) {
    attr |= static_cast<uint8_t>(stored & (0x02 | 0x04 | 0x20));
    if (dir) attr |= static_cast<uint8_t>(stored & 0x01);
  } else if (!dir) {
    attr |= 0x20;
  }
  if (!dir && !(mode & S_IWUSR)) attr |= 0x01;
  return attr;
}

// The stored attribute text of entry `name` of folder f, not following a
// link: getxattrat where the kernel has it, else through the folder's
// descriptor as a path.
ssize_t GetXattrAt(const HostFolder& f, const std::string& name, char* text,
                   size_t size) {
#if defined(__NR_getxattrat)
  constexpr long kGetXattrAt = __NR_getxattrat;
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || \
    defined(__arm__) || defined(__riscv)
  constexpr long kGetXattrAt = 464;  // the same number on these
#else
  constexpr long kGetXattrAt = -1;
#endif
  static bool at_works = kGetXattrAt >= 0;  // what the kernel offers
  if (at_works) {
    struct {
      uint64_t value;
      uint32_t size;
      uint32_t flags;
    } args{reinterpret_cast<uintptr_t>(text), static_cast<uint32_t>(size), 0};
    const long n = syscall(kGetXattrAt, f.fd, name.c_str(), AT_SYMLINK_NOFOLLOW,
                           kAttrName, &args, sizeof args);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    at_works = false;
  }
  return lgetxattr(f.PathOf(name).c_str(), kAttrName, text, size);
}

// Reads attributes and size of an entry of folder f. 0 or the errno.
int ReadEntry(const HostFolder& f, const HostEntry& e, uint8_t& attr,
              int64_t& size) {
  char text[32];
  struct stat st;
  ssize_t n;
  if (!e.target.empty()) {
    if (stat(e.target.c_str(), &st) != 0) return errno;
    n = getxattr(e.target.c_str(), kAttrName, text, sizeof text);
  } else {
    if (e.is_dir) {
      // A folder's mode tells nothing more.
      st.st_mode = S_IFDIR;
    } else if (fstatat(f.fd, e.host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno;
    } else if (S_ISLNK(st.st_mode)) {
      return ENOENT;  // became a link since the listing: judged at the next
    }
    n = GetXattrAt(f, e.host_name, text, sizeof text);
    if (n < 0 && (errno == ENOENT || errno == ENOTDIR)) return errno;
  }
  attr = AttributesOf(st.st_mode, text, n);
  size = S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size);
  return 0;
}

// Writes the attributes through a descriptor opened without following a
// link: read-only as the owner write bit, the rest as the stored text.
int WriteAttributes(int fd, uint8_t attr) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  const bool dir = S_ISDIR(st.st_mode);
  const mode_t original = st.st_mode & 07777;
  mode_t now = original;
  mode_t wanted = original;
  if (!dir)
    wanted = (attr & 0x01) ? (original & ~static_cast<mode_t>(0222))
                           : (original | S_IWUSR);
  // The owner may change the stored text only while it may write.
  if (!dir && !(now & S_IWUSR)) {
    if (fchmod(fd, now | S_IWUSR) != 0) return errno;
    now |= S_IWUSR;
  }
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x",
                (attr & kStoredBits) | (dir ? kFolderBit : 0));
  int err = fsetxattr(fd, kAttrName, text, 4, 0) == 0 ? 0 : errno;
  if (err == ENOTSUP || err == EOPNOTSUPP) err = 0;
  if (err != 0) {
    if (now != original) fchmod(fd, original);
    return err;
  }
  if (now != wanted && fchmod(fd, wanted) != 0) return errno;
  return 0;
}

// ---- open files -----------------------------------------------------------
//
// Records appended one after another are gathered in the open file and
// written in one call: at the bound below, before a read, a truncation or a
// write elsewhere, at close, and before the drive touches the same entry
// (an open, a look at its size, an erase). Gathering starts only when room
// for the whole gathered block is reserved on the medium and lies below the
// file size limit, so a write the program makes still learns at once that
// the disk is full; where nothing can be reserved, every write goes through.

constexpr size_t kGatherBound = 64 * 1024;
// Writes of one size that follow each other before gathering starts: the
// records of a small folder cost less written through than reserved and
// released.
constexpr int kGatherAfter = 64;

// Writes and truncations through host files so far: a file's size seen
// before the last of them is looked at again.
uint64_t host_writes = 0;

class HostFile;
// The files of a drive holding gathered records.
struct Gathering {
  std::vector<HostFile*> files;
};

class HostFile final : public OpenFile {
 public:
  HostFile(int fd, bool read_only) : fd_(fd), read_only_(read_only) {}
  // The entry host_name of a drive's folder (empty: reached through a
  // link); with `gather` its writes may be gathered.
  HostFile(int fd, bool read_only, bool gather, std::shared_ptr<Gathering> gathering,
           const HostFolder& folder, std::string host_name)
      : fd_(fd), read_only_(read_only), gather_(gather), gathering_(std::move(gathering)),
        dev_(folder.dev), ino_(folder.ino), host_name_(std::move(host_name)) {}
  // At close, the file is parked in folder unless it was written to.
  void MayPark(std::shared_ptr<HostFolder> folder, const struct stat& st) {
    park_in_ = std::move(folder);
    file_dev_ = st.st_dev;
    file_ino_ = st.st_ino;
  }
  ~HostFile() override {
    if (fd_ >= 0) Close();
  }

  bool Is(const HostFolder& folder, const std::string& host_name) const {
    return folder.dev == dev_ && folder.ino == ino_ && host_name == host_name_;
  }

  Error Read(int64_t offset, void* buffer, size_t count, size_t& done) override {
    done = 0;
    if (const Error e = Flush()) return e;
    Settle();
    // A regular file delivers all it has in one call: fewer bytes are
    // its end.
    ssize_t got;
    do {
      got = pread(fd_, buffer, count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return DosErrorForErrno(errno, HostOp::Read);
    done = static_cast<size_t>(got);
    if (done < count && (done > 0 || offset == 0)) Saw(offset + got);
    return 0;
  }

  // The file's size as just seen, its answer to Size until a host file is
  // written (a program reads a file and then asks its size).
  void Saw(int64_t size) {
    seen_size_ = size;
    seen_at_ = host_writes;
  }

  Error Write(int64_t offset, const void* buffer, size_t count,
              size_t& done) override {
    done = 0;
    if (read_only_) return 150;  // on a host mounted read-only
    park_in_.reset();
    ++host_writes;
    const bool follows = offset == run_end_ && count == unit_;
    if (!pending_.empty() && !(follows && Fits(offset, count))) {
      if (const Error e = Flush()) return e;
    }
    if (follows && (!pending_.empty() || (++run_ >= kGatherAfter && Reserve(offset, count)))) {
      const char* bytes = static_cast<const char*>(buffer);
      if (pending_.empty()) pending_at_ = offset;
      pending_.insert(pending_.end(), bytes, bytes + count);
      run_end_ = offset + static_cast<int64_t>(count);
      size_ = std::max(size_, run_end_);
      done = count;
      return 0;
    }
    if (!follows) {
      run_ = 1;
      unit_ = count;
    }
    const Error e = WriteThrough(offset, buffer, count, done);
    run_end_ = e == 0 ? offset + static_cast<int64_t>(count) : -1;
    if (known_) size_ = std::max(size_, offset + static_cast<int64_t>(done));
    return e;
  }

  Error Size(int64_t& size) override {
    // While records are gathered the file is the program's: its size is
    // what the program made of it.
    if (!pending_.empty()) {
      size = size_;
      return 0;
    }
    if (seen_size_ >= 0 && seen_at_ == host_writes) {
      size = seen_size_;
      return 0;
    }
    Settle();
    struct stat st;
    if (fstat(fd_, &st) != 0) return DosErrorForErrno(errno, HostOp::Read);
    size = st.st_size;
    return 0;
  }

  Error Truncate(int64_t size) override {
    if (read_only_) return 150;
    park_in_.reset();
    if (const Error e = Flush()) return e;
    Settle();
    ++host_writes;
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0)
      return DosErrorForErrno(errno, HostOp::Write);
    // The room reserved beyond the end went with it.
    reserved_end_ = 0;
    known_ = false;
    run_end_ = -1;
    return 0;
  }

  Error Close() override {
    if (park_in_ && !host_name_.empty()) {
      park_in_->Park(fd_, host_name_, file_dev_, file_ino_);
      park_in_.reset();
      fd_ = -1;
      return 0;
    }
    Error e = Flush();
    // The room reserved beyond the end is given back.
    struct stat st;
    if (reserved_end_ > 0 && fstat(fd_, &st) == 0 && st.st_size < reserved_end_ &&
        ftruncate(fd_, st.st_size) != 0 && e == 0)
      e = DosErrorForErrno(errno, HostOp::Write);
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && errno != EINTR && !read_only_ && e == 0)
      e = DosErrorForErrno(errno, HostOp::Write);
    return e;
  }

  // Writes the gathered records for another user of the file, which may
  // change it: this file learns its size afresh before it gathers again.
  void Yield() {
    Flush();
    known_ = false;
    run_end_ = -1;
  }

  // Writes the gathered records. A record written in part is cut back.
  Error Flush() {
    if (pending_.empty()) return 0;
    size_t done = 0;
    const Error e = WriteThrough(pending_at_, pending_.data(), pending_.size(), done);
    const size_t whole = done - done % unit_;
    if (e != 0) {
      if (whole != done) ftruncate(fd_, static_cast<off_t>(pending_at_ + static_cast<int64_t>(whole)));
      run_end_ = -1;
      known_ = false;
    }
    pending_.clear();
    Forget();
    return e;
  }

 private:
  Error WriteThrough(int64_t offset, const void* buffer, size_t count, size_t& done) {
    done = 0;
    while (done < count) {
      const ssize_t put = pwrite(fd_, static_cast<const char*>(buffer) + done,
                                 count - done, static_cast<off_t>(offset) +
                                                   static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return DosErrorForErrno(errno, HostOp::Write);
      if (put == 0) return 101;
      done += static_cast<size_t>(put);
    }
    return 0;
  }

  // Whether the record at offset joins the gathered block.
  bool Fits(int64_t offset, size_t count) const {
    return pending_.size() + count <= kGatherBound &&
           offset + static_cast<int64_t>(count) <= reserved_end_;
  }

  // Reserves room for a gathered block from offset on; false when the
  // writes are to go through (a file with other names, no room, the size
  // limit near, a medium that reserves nothing).
  bool Reserve(int64_t offset, size_t count) {
    if (!gather_) return false;
    if (!known_) {
      struct stat st;
      if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
      size_ = st.st_size;
      known_ = true;
    }
    int64_t end = offset + static_cast<int64_t>(kGatherBound);
    rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
      end = std::min(end, static_cast<int64_t>(limit.rlim_cur));
    if (end < offset + static_cast<int64_t>(count)) return false;
    if (end > reserved_end_) {
      const int64_t from = std::max(reserved_end_, offset);
      if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                    static_cast<off_t>(end - from)) != 0)
        return false;
      reserved_end_ = end;
    }
    gathering_->files.push_back(this);
    return true;
  }

  // Records that another open file of the same entry gathers are written
  // before this one looks at the file.
  void Settle() {
    if (!gathering_) return;
    for (size_t i = gathering_->files.size(); i-- > 0;) {
      HostFile* other = gathering_->files[i];
      // A file reached through a link may be any of them.
      if (other != this && (host_name_.empty() || (other->dev_ == dev_ && other->ino_ == ino_ &&
                                                   other->host_name_ == host_name_)))
        other->Yield();
    }
  }

  void Forget() {
    if (!gathering_) return;
    auto& files = gathering_->files;
    files.erase(std::remove(files.begin(), files.end(), this), files.end());
  }

  int fd_;
  bool read_only_;
  bool gather_ = false;
  std::shared_ptr<Gathering> gathering_;  // nullptr: a file outside the drives
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string host_name_;
  std::shared_ptr<HostFolder> park_in_;  // where to park at close, if anywhere
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
  // The writes so far: where the last one ended (-1: not known), its size
  // and how many of that size followed each other.
  int64_t run_end_ = -1;
  size_t unit_ = 0;
  int run_ = 0;
  std::vector<char> pending_;
  int64_t pending_at_ = 0;
  int64_t reserved_end_ = 0;  // room reserved up to here, 0 for none
  bool known_ = false;        // size_ holds the file's size
  int64_t size_ = 0;
  int64_t seen_size_ = -1;  // see Saw; -1: not seen
  uint64_t seen_at_ = 0;
};

// Writes out what the drive's files gather for the entry `host_name` of
// folder, or for every entry (host_name nullptr).
void FlushGathered(Gathering& g, const HostFolder* folder, const std::string* host_name) {
  for (size_t i = g.files.size(); i-- > 0;)
    if (!folder || g.files[i]->Is(*folder, *host_name)) g.files[i]->Yield();
}

// ---- the drive ----------------------------------------------------------

bool InsideRoot(std::string_view path, std::string_view root) {
  if (path.size() < root.size() || path.substr(0, root.size()) != root)
    return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

// One step of the clock that stamps folder changes: a change within one
// step of a listing may leave the stamp as it was.
int64_t StampStepNs(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) == 0 && (fs.f_type == MSDOS_SUPER_MAGIC ||
                                static_cast<uint32_t>(fs.f_type) == EXFAT_SUPER_MAGIC))
    return 2'100'000'000;  // FAT keeps times in steps of two seconds
  return 30'000'000;       // the kernel's coarse clock, with room to spare
}

// Whether the stamp of s's folder is as when s was read.
bool StampHolds(const Snapshot& s) {
  struct stat st;
  return !s.racy && fstat(s.folder->fd, &st) == 0 && Ns(st.st_mtim) == s.mtime &&
         Ns(st.st_ctim) == s.ctime;
}

class FolderDrive final : public Drive {
 public:
  explicit FolderDrive(std::string folder) : folder_(std::move(folder)) {}

  Error Ready() override {
    if (const Error e = Drive::Ready()) return e;
    return OpenRoot();
  }
  void MediumChanged() override {
    chain_.clear();
    root_.clear();
  }

  Error FindFolder(Parts folder, std::vector<std::string>& names) override;
  Error Find(Parts path, EntryInfo& info) override;
  Error List(Parts folder, std::unique_ptr<Listing>& listing) override;
  Error Open(Parts path, OpenMode mode, std::unique_ptr<OpenFile>& file) override;
  Error Create(Parts path, std::unique_ptr<OpenFile>& file) override;
  Error Erase(Parts path) override;
  Error Rename(Parts from, Parts to) override;
  Error GetAttributes(Parts path, uint8_t& attr) override;
  Error SetAttributes(Parts path, uint8_t attr) override;
  Error MakeFolder(Parts path) override;
  Error RemoveFolder(Parts path) override;
  Error FreeSpace(int64_t& bytes) override;
  std::string Where(Parts path) const override;

 private:
  // A folder on the way to the last path used; chain_[0] is the root.
  struct Level {
    std::string dos_name, host_name;  // its names in its parent
    std::shared_ptr<HostFolder> folder;
    std::shared_ptr<Snapshot> snapshot;  // the listing last read
    // The parent's stamp when the level was entered (-1: not to be
    // trusted), and when it was last found unchanged.
    int64_t parent_mtime = -1, parent_ctime = -1;
    int64_t checked_ns = 0;
    // The folder's own stamp as seen when it was entered, and when: a
    // listing read next may take it (a stamp older than the read only ever
    // makes a later check look again).
    int64_t entered_mtime = 0, entered_ctime = 0, entered_seen = -1;
  };
  // An entry looked up in the listing of chain_[level].
  struct Found {
    size_t level = 0;
    std::shared_ptr<const Snapshot> snapshot;
    const HostEntry* entry = nullptr;
    bool fresh = false;    // the listing was read for this look-up
    bool invalid = false;  // the last part cannot name a DOS entry
  };

  int StampOf(int fd, struct stat& st, bool& racy) const;
  Error OpenRoot();
  Error Walk(Parts folders);
  bool StillThere(size_t level, int64_t& now);
  Error Enter(size_t level, const std::string& part);
  void NoteParentStamp(Level& child, const Level& parent);
  bool OnTheWay(size_t level, dev_t dev, ino_t ino) const;
  int Reread(size_t level);
  void AddEntry(Snapshot& s, const char* name, unsigned type);
  // Notes a name made, removed or renamed in folder.
  void Changed(const HostFolder& folder) {
    changed_[changes_ % changed_.size()] = {folder.dev, folder.ino};
    ++changes_;
  }
  Error Empty(int fd, const Found& f, std::unique_ptr<OpenFile>& file);
  std::unique_ptr<HostFile> FileOf(int fd, bool read_only, bool gather, const Found& f) const;
  bool TakeParked(const Found& f, std::unique_ptr<OpenFile>& file) const;

 public:
  // Reads s.folder's entries afresh (s.way set, and its stamp when taken
  // before). 0 or the errno.
  int ReadSnapshot(Snapshot& s);
  uint64_t Changes() const { return changes_; }
  // Whether s still lists its folder as it is.
  bool Unchanged(const Snapshot& s) {
    uint64_t now = 0;
    if (s.wd < 0) return StampHolds(s);
    return watches_->Count(s.wd, now) && now == s.changes;
  }
  void Unwatch(Snapshot& s);
  // Whether the drive may have changed folder since it had made `seen`
  // changes: the changes too far back to be noted count as in it.
  bool ChangedSince(uint64_t seen, const HostFolder& folder) const {
    if (changes_ - seen > changed_.size()) return changes_ != seen;
    for (uint64_t c = seen; c < changes_; ++c)
      if (changed_[c % changed_.size()] == std::make_pair(folder.dev, folder.ino)) return true;
    return false;
  }
  // Before the entry is opened or looked at: records gathered for it are
  // written (for every entry when it is reached through a link).
  void Settle(const HostFolder& folder, const HostEntry& entry) {
    if (gathering_->files.empty()) return;
    if (!entry.target.empty())
      FlushGathered(*gathering_, nullptr, nullptr);
    else
      FlushGathered(*gathering_, &folder, &entry.host_name);
  }
  void Settle(const Found& f) {
    if (f.snapshot && f.entry) Settle(*f.snapshot->folder, *f.entry);
  }

 private:
  Found Lookup(size_t level, std::string_view name, int& err);
  Error Locate(Parts path, Found& found);
  bool Again(int err, Parts path, Found& found);
  template <class Op>
  Error OnEntry(Parts path, bool files_only, Op op);
  int OpenEntry(const Found& f, int flags) const;
  Error MakeNew(Parts path, const Found& found, std::unique_ptr<OpenFile>& file,
                bool& retry);
  void ListMade(size_t level, const std::string& name);

  std::string folder_;  // as configured
  std::string root_;    // its real path; empty while it cannot be found
  int64_t step_ns_ = 30'000'000;
  std::vector<Level> chain_;
  std::vector<char> dirents_;  // room for the names of one host call
  std::vector<SortKey> keys_;  // room for sorting one listing
  std::shared_ptr<Gathering> gathering_ = std::make_shared<Gathering>();
  std::shared_ptr<Watches> watches_;  // made when a folder is first watched
  uint64_t changes_ = 0;       // names made, removed or renamed so far
  std::array<std::pair<dev_t, ino_t>, 16> changed_{};  // the folders of the last ones
};

// A listing for a search. It goes on with the folder as it now is when
// the drive has changed it meanwhile, which shows in the folder's stamp
// (a watched listing goes over to the stamp as the search walks on).
class HostListing final : public Listing {
 public:
  HostListing(FolderDrive& drive, std::shared_ptr<Snapshot> s)
      : drive_(drive), s_(std::move(s)), seen_(drive.Changes()) {}
  size_t Count() const override { return s_->entries.size(); }
  const std::string& Name(size_t i) const override {
    return s_->entries[i].dos_name;
  }
  bool IsFolder(size_t i) const override { return s_->entries[i].is_dir; }
  Error Attributes(size_t i, uint8_t& attr, int64_t& size) override {
    drive_.Settle(*s_->folder, s_->entries[i]);
    const int err = ReadEntry(*s_->folder, s_->entries[i], attr, size);
    return err == 0 ? 0 : DosErrorForErrno(err, HostOp::Lookup);
  }
  bool Refresh() override {
    drive_.Unwatch(*s_);
    if (!drive_.ChangedSince(seen_, *s_->folder)) return false;
    seen_ = drive_.Changes();
    if (drive_.Unchanged(*s_)) return false;
    auto fresh = std::make_shared<Snapshot>();
    fresh->folder = s_->folder;
    fresh->way = s_->way;
    if (drive_.ReadSnapshot(*fresh) != 0) return false;
    s_ = std::move(fresh);
    return true;
  }

 private:
  FolderDrive& drive_;
  std::shared_ptr<Snapshot> s_;
  uint64_t seen_;
};

// The folder's stamp in st; racy when it changed within one clock step of
// the moment just before it was read. 0 or the errno.
int FolderDrive::StampOf(int fd, struct stat& st, bool& racy) const {
  const int64_t seen = NowNs(CLOCK_REALTIME);  // before the stamp: never late
  if (fstat(fd, &st) != 0) return errno;
  racy = seen - Ns(st.st_ctim) < step_ns_;
  return 0;
}

Error FolderDrive::OpenRoot() {
  if (!root_.empty() && !chain_.empty()) return 0;
  chain_.clear();
  char real[PATH_MAX];
  if (!realpath(folder_.c_str(), real)) return 152;
  const int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 152;
  auto folder = std::make_shared<HostFolder>();
  folder->fd = fd;
  struct stat st;
  if (fstat(fd, &st) != 0) return 152;
  folder->dev = st.st_dev;
  folder->ino = st.st_ino;
  folder->host_size = st.st_size;
  root_ = real;
  step_ns_ = StampStepNs(fd);
  chain_.push_back(Level{});
  chain_[0].folder = std::move(folder);
  return 0;
}

// Makes chain_[1..n] the folders of `folders`, reusing what still holds.
Error FolderDrive::Walk(Parts folders) {
  if (const Error e = OpenRoot()) return e;
  int64_t now = 0;  // read once, when a level first needs it
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string& part = folders[i];
    if (!IsPartOk(part)) return 3;
    if (i + 1 < chain_.size() &&
        (EqualsIgnoreCase(chain_[i + 1].dos_name, part) ||
         EqualsIgnoreCase(chain_[i + 1].host_name, part)) &&
        StillThere(i + 1, now))
      continue;
    chain_.resize(i + 1);
    if (const Error e = Enter(i, part)) return e;
  }
  return 0;
}

// Whether chain_[level] is still the folder its name leads to: its parent
// unchanged, or the name opening the same folder.
bool FolderDrive::StillThere(size_t level, int64_t& now) {
  Level& l = chain_[level];
  if (now == 0) now = NowNs(CLOCK_MONOTONIC);
  if (now - l.checked_ns < kTrustNs) return true;
  const HostFolder& parent = *chain_[level - 1].folder;
  struct stat st_parent;
  bool racy = false;
  if (StampOf(parent.fd, st_parent, racy) != 0) return false;
  if (l.parent_mtime == Ns(st_parent.st_mtim) && l.parent_ctime == Ns(st_parent.st_ctim)) {
    l.checked_ns = now;
    return true;
  }
  int err = 0;
  Found f = Lookup(level - 1, l.host_name, err);
  if (!f.entry || !f.entry->is_dir || f.entry->host_name != l.host_name ||
      f.entry->target.size() != 0)
    return false;
  struct stat st;
  if (fstatat(parent.fd, l.host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      st.st_dev != l.folder->dev || st.st_ino != l.folder->ino)
    return false;
  // The stamp taken before this look: current, unless it is racy.
  l.parent_mtime = racy ? -1 : Ns(st_parent.st_mtim);
  l.parent_ctime = racy ? -1 : Ns(st_parent.st_ctim);
  l.checked_ns = now;
  return true;
}

// The parent's stamp for a later check of child: that of the parent's
// listing when it has one (older, so at worst a later check looks again),
// else the stamp now.
void FolderDrive::NoteParentStamp(Level& child, const Level& parent) {
  child.parent_mtime = child.parent_ctime = -1;
  if (const Snapshot* s = parent.snapshot.get()) {
    if (s->racy) return;
    child.parent_mtime = s->mtime;
    child.parent_ctime = s->ctime;
    return;
  }
  struct stat st;
  bool racy = false;
  if (StampOf(parent.folder->fd, st, racy) != 0 || racy) return;
  child.parent_mtime = Ns(st.st_mtim);
  child.parent_ctime = Ns(st.st_ctim);
}

bool FolderDrive::OnTheWay(size_t level, dev_t dev, ino_t ino) const {
  for (size_t i = 0; i <= level && i < chain_.size(); ++i)
    if (chain_[i].folder->dev == dev && chain_[i].folder->ino == ino) return true;
  return false;
}

// Enters the folder `part` of chain_[level] as chain_[level + 1].
Error FolderDrive::Enter(size_t level, const std::string& part) {
  for (int attempt = 0;; ++attempt) {
    int err = 0;
    Found f = Lookup(level, part, err);
    if (!f.snapshot)
      return (level == 0 && err == ENOENT) ? 152 : DosErrorForErrno(err, HostOp::Dir);
    if (!f.entry || !f.entry->is_dir) return 3;
    const int fd = OpenEntry(f, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
      if (attempt == 0 && !f.fresh && Reread(level) == 0) continue;
      return DosErrorForErrno(err, HostOp::Dir);
    }
    auto folder = std::make_shared<HostFolder>();
    folder->fd = fd;
    const int64_t seen = NowNs(CLOCK_REALTIME);  // before the stamp: never late
    struct stat st;
    if (fstat(fd, &st) != 0) return DosErrorForErrno(errno, HostOp::Dir);
    folder->dev = st.st_dev;
    folder->ino = st.st_ino;
    folder->host_size = st.st_size;
    // A folder already on the way is not entered again.
    if (OnTheWay(level, st.st_dev, st.st_ino)) return 3;
    Level child;
    child.dos_name = f.entry->dos_name;
    child.host_name = f.entry->host_name;
    child.folder = std::move(folder);
    child.entered_mtime = Ns(st.st_mtim);
    child.entered_ctime = Ns(st.st_ctim);
    child.entered_seen = seen;
    NoteParentStamp(child, chain_[level]);
    child.checked_ns = NowNs(CLOCK_MONOTONIC);
    chain_.push_back(std::move(child));
    return 0;
  }
}

int FolderDrive::Reread(size_t level) {
  auto s = std::make_shared<Snapshot>();
  s->folder = chain_[level].folder;
  for (size_t i = 0; i <= level; ++i)
    s->way.emplace_back(chain_[i].folder->dev, chain_[i].folder->ino);
  Level& l = chain_[level];
  if (l.entered_seen >= 0) {
    s->mtime = l.entered_mtime;
    s->ctime = l.entered_ctime;
    s->racy = l.entered_seen - s->ctime < step_ns_;
    l.entered_seen = -1;
  }
  if (const int err = ReadSnapshot(*s)) return err;
  l.snapshot = std::move(s);
  return 0;
}

// The entry `name` of folder s, a kind the drive lists, added to s.entries.
void FolderDrive::AddEntry(Snapshot& s, const char* name, unsigned type) {
  std::vector<HostEntry>& raw = s.entries;
  const HostFolder& folder = *s.folder;
  if (type == DT_UNKNOWN) {
    struct stat es;
    if (fstatat(folder.fd, name, &es, AT_SYMLINK_NOFOLLOW) != 0) return;
    type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISREG(es.st_mode) ? DT_REG
           : S_ISLNK(es.st_mode) ? DT_LNK : DT_UNKNOWN;
  }
  if (type == DT_DIR || type == DT_REG) {
    HostEntry& e = raw.emplace_back();  // built in place: no entry moves
    e.host_name.assign(name);
    e.is_dir = type == DT_DIR;
    return;
  }
  // Devices, pipes and sockets are no DOS files. A link counts when its
  // real target is a file or folder inside the drive and no folder on the
  // way to this one.
  if (type != DT_LNK) return;
  char real[PATH_MAX];
  if (!realpath(folder.PathOf(name).c_str(), real) || !InsideRoot(real, root_))
    return;
  struct stat ts;
  if (stat(real, &ts) != 0 || !(S_ISDIR(ts.st_mode) || S_ISREG(ts.st_mode))) return;
  if (S_ISDIR(ts.st_mode) &&
      std::find(s.way.begin(), s.way.end(), std::make_pair(ts.st_dev, ts.st_ino)) !=
          s.way.end())
    return;
  raw.push_back({name, {}, real, S_ISDIR(ts.st_mode)});
}

// Puts the indexes of raw in ascending order of the entries' DOS names
// (keys: room for the work).
// A DOS name has at most 12 bytes and no zero byte, so its bytes, padded
// with zeros and read most significant first, order as the name does: the
// sort compares integers instead of strings.
void SortByDosName(const std::vector<HostEntry>& raw, std::vector<uint32_t>& order,
                   std::vector<SortKey>& keys) {
  keys.clear();
  for (const uint32_t i : order) {
    const std::string& name = raw[i].dos_name;
    if (name.size() > 12) {
      std::sort(order.begin(), order.end(), [&raw](uint32_t a, uint32_t b) {
        return raw[a].dos_name < raw[b].dos_name;
      });
      return;
    }
    unsigned char bytes[16] = {};
    std::memcpy(bytes, name.data(), name.size());
    uint64_t high, low;
    std::memcpy(&high, bytes, 8);
    std::memcpy(&low, bytes + 8, 8);
    keys.push_back({be64toh(high), (be64toh(low) & ~uint64_t{0xFFFFFFFF}) | i});
  }
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
  });
  for (size_t k = 0; k < keys.size(); ++k) order[k] = static_cast<uint32_t>(keys[k].low);
}

// Gives the entries of s their DOS names and puts them in ascending order
// of them; s.plain when every DOS name is its host name upper-cased.
void NameEntries(Snapshot& s, std::vector<SortKey>& keys) {
  std::vector<HostEntry>& raw = s.entries;
  std::vector<uint32_t> order(raw.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // The common case: every name valid as 8.3 once upper-cased, and no two
  // the same then. No aliases, whatever the order.
  bool plain = true;
  for (HostEntry& e : raw) {
    e.dos_name.resize(e.host_name.size());
    for (size_t i = 0; i < e.host_name.size(); ++i) e.dos_name[i] = UpperChar(e.host_name[i]);
    if (!IsValidShortName(e.dos_name)) plain = false;
  }
  if (plain) {
    SortByDosName(raw, order, keys);
    for (size_t i = 1; i < order.size() && plain; ++i)
      plain = raw[order[i - 1]].dos_name != raw[order[i]].dos_name;
  }
  if (!plain) {
    // Aliases are numbered in host-name order, whatever order the host
    // returns the names in.
    std::sort(order.begin(), order.end(), [&raw](uint32_t a, uint32_t b) {
      return raw[a].host_name < raw[b].host_name;
    });
    std::vector<std::string> host_names(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) host_names[i] = raw[order[i]].host_name;
    std::vector<std::string> dos_names = MakeDosNames(host_names);
    plain = true;
    for (size_t i = 0; i < raw.size(); ++i) {
      HostEntry& e = raw[order[i]];
      e.dos_name = std::move(dos_names[i]);
      plain = plain && e.dos_name.size() == e.host_name.size() &&
              EqualsIgnoreCase(e.dos_name, e.host_name);
    }
    SortByDosName(raw, order, keys);
  }
  s.plain = plain;
  // Kept in that order, as searches walk them one after another: moved in
  // place, one cycle of the permutation at a time (order[j] is the entry
  // that goes to j).
  for (uint32_t i = 0; i < order.size(); ++i) {
    if (order[i] == i) continue;
    HostEntry held = std::move(raw[i]);
    uint32_t j = i;
    for (uint32_t from = order[j]; from != i; from = order[j]) {
      raw[j] = std::move(raw[from]);
      order[j] = j;
      j = from;
    }
    raw[j] = std::move(held);
    order[j] = j;
  }
}

int FolderDrive::ReadSnapshot(Snapshot& s) {
  const int fd = s.folder->fd;
  if (s.ctime == 0) {
    struct stat st;
    if (const int err = StampOf(fd, st, s.racy)) return err;
    s.mtime = Ns(st.st_mtim);
    s.ctime = Ns(st.st_ctim);
  }
  // Watched before it is read: a change while it is read counts.
  HostFolder& folder = *s.folder;
  if (!folder.read && folder.host_size >= kWatchFrom && Watchable(fd)) {
    if (!watches_) watches_ = std::make_shared<Watches>();
    folder.watches = watches_;
    folder.wd = watches_->Add(fd);
  }
  if (folder.wd >= 0 && watches_->Count(folder.wd, s.changes)) s.wd = folder.wd;
  if (s.folder->read && lseek(fd, 0, SEEK_SET) < 0) return errno;
  s.folder->read = true;
  dirents_.resize(64 * 1024);
  while (true) {
    const ssize_t n = getdents64(fd, dirents_.data(), dirents_.size());
    if (n < 0) return errno;
    if (n == 0) break;
    // No entry takes fewer than 24 bytes here, nor, on most file systems,
    // in the folder's size.
    if (s.entries.empty())
      s.entries.reserve(static_cast<size_t>(std::clamp<int64_t>(
          std::max<int64_t>(n, s.folder->host_size) / 24, 0, 1 << 16)));
    for (size_t at = 0; at < static_cast<size_t>(n);) {
      dirent64 de;  // copied out: the buffer keeps no alignment promise
      std::memcpy(&de, dirents_.data() + at, offsetof(dirent64, d_name));
      const char* name = dirents_.data() + at + offsetof(dirent64, d_name);
      at += de.d_reclen;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      AddEntry(s, name, de.d_type);
    }
  }
  NameEntries(s, keys_);
  return 0;
}

// Looks `name` up in chain_[level]. A name found in a listing without
// aliases is taken as it stands (its use finds out if it has gone); any
// other answer only from a listing whose folder is unchanged.
FolderDrive::Found FolderDrive::Lookup(size_t level, std::string_view name,
                                       int& err) {
  Found f;
  f.level = level;
  f.snapshot = chain_[level].snapshot;
  if (f.snapshot) {
    f.entry = f.snapshot->Find(name);
    if ((f.entry && f.snapshot->plain) || Unchanged(*f.snapshot)) return f;
  }
  f.entry = nullptr;
  f.snapshot.reset();
  err = Reread(level);
  if (err != 0) return f;
  f.snapshot = chain_[level].snapshot;
  f.entry = f.snapshot->Find(name);
  f.fresh = true;
  return f;
}

Error FolderDrive::Locate(Parts path, Found& found) {
  found = Found{};
  if (const Error e = Walk(path.first(path.size() - 1))) return e;
  found.level = path.size() - 1;
  if (!IsPartOk(path.back())) {
    found.invalid = true;
    return 0;
  }
  int err = 0;
  found = Lookup(path.size() - 1, path.back(), err);
  if (!found.snapshot)
    return (found.level == 0 && err == ENOENT) ? 152 : DosErrorForErrno(err, HostOp::Dir);
  return 0;
}

// After a host call on a found entry failed with err: true when the entry
// came from a listing read earlier and is worth one more look, which
// `found` then holds.
bool FolderDrive::Again(int err, Parts path, Found& found) {
  if (found.fresh || (err != ENOENT && err != ENOTDIR && err != ELOOP)) return false;
  if (Reread(found.level) != 0) return false;
  int ignored = 0;
  found = Lookup(found.level, path.back(), ignored);
  return true;
}

// Runs op on the entry `path` names: 2 when there is none, 5 for a
// folder when files_only. op gives 0 or the errno of the host call that
// failed, and the DOS result in `result`; an errno saying that the entry
// has gone is tried once more on a listing read afresh.
template <class Op>
Error FolderDrive::OnEntry(Parts path, bool files_only, Op op) {
  if (path.empty()) return 5;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  while (true) {
    if (f.invalid || !f.entry) return 2;
    if (files_only && f.entry->is_dir) return 5;
    Settle(f);
    Error result = 0;
    const int err = op(f, result);
    if (err == 0 || !Again(err, path, f)) return result;
  }
}

int FolderDrive::OpenEntry(const Found& f, int flags) const {
  if (!f.entry->target.empty()) return open(f.entry->target.c_str(), flags);
  return openat(f.snapshot->folder->fd, f.entry->host_name.c_str(), flags);
}

// ---- operations ---------------------------------------------------------

Error FolderDrive::FindFolder(Parts folder, std::vector<std::string>& names) {
  if (const Error e = Walk(folder)) return e;
  names.clear();
  for (size_t i = 1; i <= folder.size(); ++i) names.push_back(chain_[i].dos_name);
  return 0;
}

Error FolderDrive::Find(Parts path, EntryInfo& info) {
  if (path.empty()) {
    if (const Error e = OpenRoot()) return e;
    info = EntryInfo{"", kFolderBit, 0};
    return 0;
  }
  return OnEntry(path, false, [&](const Found& f, Error& result) {
    const int err = ReadEntry(*f.snapshot->folder, *f.entry, info.attr, info.size);
    info.name = f.entry->dos_name;
    result = err == 0 ? 0 : DosErrorForErrno(err, HostOp::Lookup);
    return err;
  });
}

Error FolderDrive::List(Parts folder, std::unique_ptr<Listing>& listing) {
  if (const Error e = Walk(folder)) return e;
  const size_t level = folder.size();
  // A listing whose folder is unchanged since is as good as a fresh one.
  const std::shared_ptr<Snapshot>& known = chain_[level].snapshot;
  if (known && Unchanged(*known)) {
    listing = std::make_unique<HostListing>(*this, known);
    return 0;
  }
  if (const int err = Reread(level))
    return (level == 0 && err == ENOENT) ? 152 : DosErrorForErrno(err, HostOp::Dir);
  listing = std::make_unique<HostListing>(*this, chain_[level].snapshot);
  return 0;
}

// An open file of the found entry, its writes gathered when `gather`; one
// reached through a link is never gathered nor parked, as other names may
// lead to it.
std::unique_ptr<HostFile> FolderDrive::FileOf(int fd, bool read_only, bool gather,
                                              const Found& f) const {
  const bool direct = f.entry->target.empty();
  return std::make_unique<HostFile>(fd, read_only, gather && direct, gathering_,
                                    *f.snapshot->folder,
                                    direct ? f.entry->host_name : std::string());
}

// The found entry's file as parked in its folder, open for reading and
// writing; false when there is none to take.
bool FolderDrive::TakeParked(const Found& f, std::unique_ptr<OpenFile>& file) const {
  HostFolder& folder = *f.snapshot->folder;
  if (!f.entry->target.empty()) return false;
  int64_t size = -1;
  const int fd = folder.Unpark(f.entry->host_name, size);
  if (fd < 0) return false;
  auto host_file = FileOf(fd, false, true, f);
  if (size >= 0) host_file->Saw(size);
  struct stat st;
  st.st_dev = folder.parked_dev;
  st.st_ino = folder.parked_ino;
  host_file->MayPark(f.snapshot->folder, st);
  file = std::move(host_file);
  return true;
}

// Whether fd is a regular file its owner may write; read-only for
// everybody, root included.
bool Writable(int fd, struct stat& st) {
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR);
}

Error FolderDrive::Open(Parts path, OpenMode mode, std::unique_ptr<OpenFile>& file) {
  const bool writing = mode == OpenMode::ReadWrite;
  const int flags = (writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  return OnEntry(path, true, [&](const Found& f, Error& result) {
    if (writing && TakeParked(f, file)) return 0;
    int fd = OpenEntry(f, flags);
    // A host file system mounted read-only is a write-protected medium.
    bool read_only = false;
    if (fd < 0 && errno == EROFS && writing) {
      fd = OpenEntry(f, (flags & ~O_RDWR) | O_RDONLY);
      read_only = fd >= 0;
    }
    if (fd < 0) {
      const int err = errno;
      result = DosErrorForErrno(err, HostOp::Lookup);
      return err;
    }
    // A file only read needs no look: a folder swapped in fails at the
    // first read.
    struct stat st;
    if (writing && !Writable(fd, st)) {
      close(fd);
      result = 5;
      return 0;
    }
    const bool gather = writing && !read_only;
    auto host_file = FileOf(fd, read_only, gather, f);
    if (writing) host_file->Saw(st.st_size);
    if (gather && f.entry->target.empty()) host_file->MayPark(f.snapshot->folder, st);
    file = std::move(host_file);
    return 0;
  });
}

// Empties the existing file open as fd, unless it is read-only; a file
// created anew starts with the archive attribute alone.
Error FolderDrive::Empty(int fd, const Found& f, std::unique_ptr<OpenFile>& file) {
  struct stat st;
  if (!Writable(fd, st)) {
    close(fd);
    return 5;
  }
  ++host_writes;
  if (ftruncate(fd, 0) != 0) {
    const int err = errno;
    close(fd);
    return DosErrorForErrno(err, HostOp::Create);
  }
  fremovexattr(fd, kAttrName);
  file = FileOf(fd, false, true, f);
  return 0;
}

Error FolderDrive::MakeNew(Parts path, const Found& f, std::unique_ptr<OpenFile>& file,
                           bool& retry) {
  retry = false;
  const int fd = openat(f.snapshot->folder->fd, path.back().c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0) {
    Changed(*f.snapshot->folder);
    file = std::make_unique<HostFile>(fd, false, true, gathering_, *f.snapshot->folder,
                                      path.back());
    return 0;
  }
  // Made by someone else since the listing was read: once more as an
  // existing file. A link to outside the drive stays refused.
  retry = errno == EEXIST && !f.fresh;
  return DosErrorForErrno(errno, HostOp::Create);
}

// Hands a watched listing over to its folder's stamp, once a search walks
// it: the watch has then carried it across the drive's own creates and
// the clock step after a change. Watches are let go early, as the end of
// the program waits until the host has taken down the last ones. The stamp
// is taken between two looks at the watch that show no change, else it is
// not trusted.
void FolderDrive::Unwatch(Snapshot& s) {
  if (s.wd < 0) return;
  HostFolder& folder = *s.folder;
  struct stat st;
  uint64_t after = 0;
  const bool held = Unchanged(s) && StampOf(folder.fd, st, s.racy) == 0 &&
                    watches_->Count(s.wd, after) && after == s.changes;
  if (held) {
    s.mtime = Ns(st.st_mtim);
    s.ctime = Ns(st.st_ctim);
  } else {
    s.racy = true;
  }
  if (folder.wd == s.wd) {
    folder.watches->Drop(folder.wd);
    folder.wd = -1;
  }
  s.wd = -1;
}

// Puts a file just made into the listing of its watched folder, when the
// listing is no one else's and needs no aliases: the watch then takes the
// create for the drive's own. Otherwise the create counts as a change.
void FolderDrive::ListMade(size_t level, const std::string& name) {
  const std::shared_ptr<Snapshot>& s = chain_[level].snapshot;
  std::string upper(name);
  UpperAscii(upper);
  if (!s || s->wd < 0 || !s->plain || s.use_count() != 1 || !IsValidShortName(upper))
    return;
  auto at = std::lower_bound(
      s->entries.begin(), s->entries.end(), upper,
      [](const HostEntry& e, const std::string& q) { return e.dos_name < q; });
  if (at != s->entries.end() && at->dos_name == upper) return;
  s->entries.insert(at, HostEntry{name, upper, {}, false});
  watches_->by_wd[s->wd].own.push_back(name);
}

Error FolderDrive::Create(Parts path, std::unique_ptr<OpenFile>& file) {
  if (path.empty()) return 5;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  while (true) {
    if (f.invalid) return 3;
    if (f.entry && f.entry->is_dir) return 5;
    bool retry = false;
    Error e = 0;
    if (f.entry) {
      Settle(f);
      const int fd = OpenEntry(f, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0) return Empty(fd, f, file);
      const int err = errno;
      e = DosErrorForErrno(err, HostOp::Create);
      retry = Again(err, path, f);
      if (retry) continue;
    } else {
      e = MakeNew(path, f, file, retry);
      if (e == 0) {
        const size_t level = f.level;
        f = Found{};  // its hold on the listing let go
        ListMade(level, path.back());
        return 0;
      }
      if (retry && Reread(f.level) == 0) {
        int ignored = 0;
        f = Lookup(f.level, path.back(), ignored);
        continue;
      }
    }
    return e;
  }
}

Error FolderDrive::Erase(Parts path) {
  return OnEntry(path, true, [&](const Found& f, Error& result) {
    HostFolder& folder = *f.snapshot->folder;
    folder.Drop(f.entry->host_name);
    const char* name = f.entry->host_name.c_str();
    struct stat st;
    const int looked = f.entry->target.empty()
                           ? fstatat(folder.fd, name, &st, AT_SYMLINK_NOFOLLOW)
                           : stat(f.entry->target.c_str(), &st);
    if (looked == 0 && !(st.st_mode & S_IWUSR)) {
      result = 5;
      return 0;
    }
    // The entry goes, not what a link points to.
    if (looked == 0 && unlinkat(folder.fd, name, 0) == 0) {
      Changed(folder);
      return 0;
    }
    const int err = errno;
    result = DosErrorForErrno(err, looked == 0 ? HostOp::Erase : HostOp::Lookup);
    return err;
  });
}

Error FolderDrive::Rename(Parts from, Parts to) {
  if (from.empty() || to.empty()) return 5;
  Found t;
  if (const Error e = Locate(to, t)) return e;
  if (t.invalid) return 3;
  if (t.entry) return 5;
  const std::shared_ptr<HostFolder> target = t.snapshot->folder;
  return OnEntry(from, true, [&](const Found& f, Error& result) {
    f.snapshot->folder->Drop(f.entry->host_name);
    const int from_fd = f.snapshot->folder->fd;
    const char* from_name = f.entry->host_name.c_str();
    const char* to_name = to.back().c_str();
    // The new name is never put over an entry that appeared meanwhile; a
    // file system without that form of rename is looked at first.
    int moved = renameat2(from_fd, from_name, target->fd, to_name, RENAME_NOREPLACE);
    struct stat st;
    if (moved != 0 && errno == EINVAL) {
      if (fstatat(target->fd, to_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        result = 5;
        return 0;
      }
      moved = renameat(from_fd, from_name, target->fd, to_name);
    }
    if (moved == 0) {
      Changed(*f.snapshot->folder);
      Changed(*target);
      return 0;
    }
    const int err = errno;
    result = err == EXDEV ? 17 : DosErrorForErrno(err, HostOp::Erase);
    return err == EXDEV ? 0 : err;
  });
}

Error FolderDrive::GetAttributes(Parts path, uint8_t& attr) {
  EntryInfo info;
  const Error e = Find(path, info);
  attr = info.attr;
  return e;
}

Error FolderDrive::SetAttributes(Parts path, uint8_t attr) {
  return OnEntry(path, false, [&](const Found& f, Error& result) {
    const int fd = OpenEntry(f, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                                    (f.entry->is_dir ? O_DIRECTORY : 0));
    if (fd < 0) {
      const int err = errno;
      result = DosErrorForErrno(err, HostOp::Attr);
      return err;
    }
    const int err = WriteAttributes(fd, attr);
    close(fd);
    result = err == 0 ? 0 : DosErrorForErrno(err, HostOp::Attr);
    return 0;
  });
}

Error FolderDrive::MakeFolder(Parts path) {
  if (path.empty()) return 5;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid) return 3;
  if (f.entry) return 5;
  if (mkdirat(f.snapshot->folder->fd, path.back().c_str(), 0777) != 0)
    return DosErrorForErrno(errno, HostOp::Create);
  Changed(*f.snapshot->folder);
  return 0;
}

Error FolderDrive::RemoveFolder(Parts path) {
  if (path.empty()) return 5;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return 3;
  if (!f.entry->is_dir || !f.entry->target.empty()) return 5;
  if (unlinkat(f.snapshot->folder->fd, f.entry->host_name.c_str(), AT_REMOVEDIR) != 0)
    return DosErrorForErrno(errno, HostOp::Erase);
  Changed(*f.snapshot->folder);
  chain_.resize(std::min(chain_.size(), f.level + 1));
  return 0;
}

Error FolderDrive::FreeSpace(int64_t& bytes) {
  if (const Error e = OpenRoot()) return e;
  FlushGathered(*gathering_, nullptr, nullptr);
  struct statvfs vfs;
  if (fstatvfs(chain_[0].folder->fd, &vfs) != 0)
    return DosErrorForErrno(errno, HostOp::Lookup);
  bytes = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  return 0;
}

std::string FolderDrive::Where(Parts path) const {
  std::string where = root_.empty() ? folder_ : root_;
  for (const std::string& part : path) where += "/" + part;
  return where;
}

}  // namespace

Error OpenHostFile(const std::string& path, std::unique_ptr<OpenFile>& file) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Lookup);
  file = std::make_unique<HostFile>(fd, true);
  return 0;
}

Error HostFileAttributes(const std::string& path, uint8_t& attr) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return DosErrorForErrno(errno, HostOp::Lookup);
  char text[32];
  const ssize_t n = getxattr(path.c_str(), kAttrName, text, sizeof text);
  attr = AttributesOf(st.st_mode, text, n);
  return 0;
}

std::unique_ptr<Drive> MakeFolderDrive(const DriveConfig& config, std::string&) {
  auto drive = std::make_unique<FolderDrive>(config.host_path.string());
  drive->SetInserted(config.inserted);
  drive->SetWriteProtected(config.write_protected);
  return drive;
}

}  // namespace dos
