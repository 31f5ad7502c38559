// The host side of the folder drive: DOS codes for host failures, the
// attribute byte as the host keeps it, and open files, which gather the
// records appended to them.
#include "platform/dos/host_files.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "platform/dos.h"
#include "platform/dos/runtime.h"

namespace dos {

// ---- DOS codes for host failures -----------------------------------------
//
// ENOENT is 3 for a folder or for a create whose folder vanished; EIO is
// 101 for work that writes and 100 else; an errno not named here is 100 for
// Read, 101 for Write and Create, and 5 else.
namespace {

// Errnos that say something about the host rather than the DOS names: a
// file or folder this user may not write, a host disk that is full or
// gone, an I/O error. The others (no such entry, not a folder, a name in
// use, ...) are what DOS itself would answer.
bool HostReason(int err) {
  switch (err) {
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: case EISDIR: case ELOOP:
    case EEXIST: case ENOTEMPTY: case EINVAL: case EAGAIN:
      return false;
    default:
      return true;
  }
}

Error DosErrorOf(int err, HostOp op) {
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

}  // namespace

Error DosErrorForErrno(int err, HostOp op) {
  const Error code = DosErrorOf(err, op);
  if (HostReason(err)) NoteHostCause(err, code);
  return code;
}

namespace folder {

constexpr uint8_t kStoredBits = 0x01 | 0x02 | 0x04 | 0x20;

// The name of an entry as a path the host resolves through the folder's
// descriptor, for the calls that have no form relative to a descriptor.
std::string PathOf(int folder_fd, std::string_view name) {
  return "/proc/self/fd/" + std::to_string(folder_fd) + "/" + std::string(name);
}

// ---- attributes -------------------------------------------------------------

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

// The stored attribute text of entry `name` of the folder open as fd, not
// following a link: getxattrat where the kernel has it, else through the
// folder's descriptor as a path.
ssize_t GetXattrAt(int fd, const std::string& name, char* text, size_t size) {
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
    const long n = syscall(kGetXattrAt, fd, name.c_str(), AT_SYMLINK_NOFOLLOW,
                           kAttrName, &args, sizeof args);
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    at_works = false;
  }
  return lgetxattr(PathOf(fd, name).c_str(), kAttrName, text, size);
}

// Attributes and size of entry host_name of the folder open as fd (target:
// a link's real target, else empty). 0 or the errno.
int ReadEntry(int fd, const std::string& host_name, bool is_dir, const std::string& target,
              uint8_t& attr, int64_t& size) {
  char text[32];
  struct stat st;
  ssize_t n;
  if (!target.empty()) {
    if (stat(target.c_str(), &st) != 0) return errno;
    n = getxattr(target.c_str(), kAttrName, text, sizeof text);
  } else {
    if (is_dir) {
      st.st_mode = S_IFDIR;  // a folder's mode tells nothing more
    } else if (fstatat(fd, host_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno;
    } else if (S_ISLNK(st.st_mode)) {
      return ENOENT;
    }
    n = GetXattrAt(fd, host_name, text, sizeof text);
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
// ---- room for gathered records ---------------------------------------------
//
// A record is gathered only when there is room for it below the file size
// limit, so that a write still learns at once that the disk is full. Where
// the host's free count covers what is written and not yet placed (ext2-4,
// XFS and tmpfs take a write's room when it is made), the room is counted:
// the records of the run may take half the free room as last read, the
// rest being a margin for the medium's own needs, and the count is read
// again when that is used up. Elsewhere, near a full medium and under a
// quota, each file's room is reserved on the medium (fallocate); where
// nothing can be reserved, every write goes through.

namespace {

// Below this much free room, each file's room is reserved on the medium.
constexpr int64_t kLeastCountedRoom = 16 << 20;

// Whether the mount of the file system of fd has a quota, which can refuse
// a write while the free count still shows room. The quota options are
// among the super-options, the same on every mount of one file system, so
// the first line of its device tells; the kernel makes the lines only as
// far as they are read, hence the small reads.
bool HasQuota(int fd) {
  struct stat st;
  const int in = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fstat(fd, &st) != 0 || in < 0) {
    if (in >= 0) close(in);
    return true;
  }
  // Lines of "id parent major:minor root mount options ... - type source
  // super-options".
  const std::string device = " " + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + " ";
  std::string text;
  char chunk[256];
  size_t at = 0;
  for (ssize_t got; (got = read(in, chunk, sizeof chunk)) > 0;) {
    text.append(chunk, static_cast<size_t>(got));
    for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string_view line(text.data() + at, end - at);
      if (line.find(device) != std::string_view::npos) {
        close(in);
        return line.find("quota") != std::string_view::npos;
      }
    }
  }
  close(in);
  return false;
}

// Whether the host's free count for the file system of fd tells the room
// that gathered records may take.
bool CountsRoom(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  switch (fs.f_type) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return !HasQuota(fd);
    default:
      return false;
  }
}

}  // namespace

bool Shared::Promise(int64_t bytes) {
  if (!counted_checked && counted_fd >= 0) {
    counted_checked = true;
    if (!CountsRoom(counted_fd)) counted_fd = -1;
  }
  if (counted_fd < 0) return false;
  if (bytes > left) {
    struct statvfs vfs;
    if (fstatvfs(counted_fd, &vfs) != 0) return false;
    const int64_t free = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
    left = free < kLeastCountedRoom ? 0 : free / 2 - outstanding;
    if (bytes > left) return false;
  }
  left -= bytes;
  outstanding += bytes;
  return true;
}

// ---- open files -----------------------------------------------------------
//
// Records appended at the end of a file are gathered in the open file and
// written in one call: at a bound, before anything reads or changes the
// file (this open file or another of the same entry, or the drive looking
// at the entry), at close and before the program waits for a key; only
// while there is room for them (above).

constexpr size_t kGatherBound = 64 * 1024;

class HostFile final : public OpenFile {
 public:
  // A host file outside the drives.
  HostFile(int fd, bool read_only) : fd_(fd), read_only_(read_only) {}
  // A file of the drive that shares `shared`.
  HostFile(std::shared_ptr<Shared> shared, const HostFileStart& start,
           std::weak_ptr<Node> folder)
      : fd_(-1), read_only_(true), shared_(std::move(shared)) {
    Start(start, std::move(folder));
  }
  ~HostFile() override {
    if (fd_ >= 0) Close();
  }

  // Whether other is or may be the same file.
  bool Same(const HostFile& other) const {
    return name_.empty() || other.name_.empty() ||
           (node_id_ == other.node_id_ && name_ == other.name_);
  }
  bool Is(uint64_t node, std::string_view name) const {
    return name_.empty() || (node_id_ == node && name_ == name);
  }
  // Whether records or a cut are held back.
  bool Holds() const { return !pending_.empty() || cut_; }
  // Whether a file of the drive that shares `shared` may be opened in this
  // object: it is one of its files, and closed.
  bool Reusable(const Shared& shared) const { return fd_ < 0 && shared_.get() == &shared; }
  // Every state of one opening, set afresh: a file taken up again keeps
  // nothing of its last opening but the room of its buffers.
  void Start(const HostFileStart& start, std::weak_ptr<Node> folder) {
    fd_ = start.fd;
    read_only_ = start.read_only;
    node_ = std::move(folder);
    node_id_ = start.node_id;
    name_.clear();
    name_.append(start.name);
    size_ = start.size;
    gather_ = start.gather && !start.read_only;
    cut_ = start.emptied && start.size == 0 && !start.read_only;
    if (cut_) shared_->holding = true;
    pending_.clear();
    pending_at_ = 0;
    unit_ = 0;
    reserved_end_ = 0;
    promised_ = 0;
    put_error_ = 0;
    put_errno_ = 0;
    shared_->open.push_back(this);
  }

  Error Read(int64_t offset, void* buffer, size_t count, size_t& done) override {
    done = 0;
    FlushGathered();
    if (const Error e = Put()) return e;
    // A regular file delivers all it has in one call: fewer bytes are
    // its end.
    ssize_t got;
    do {
      got = pread(fd_, buffer, count, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    if (got < 0) return DosErrorForErrno(errno, HostOp::Read);
    done = static_cast<size_t>(got);
    if (done < count && (done > 0 || offset == 0)) size_ = offset + got;
    return 0;
  }

  Error Write(int64_t offset, const void* buffer, size_t count, size_t& done) override {
    done = 0;
    if (read_only_) return DosErrorForErrno(EROFS, HostOp::Write);  // a host mounted read-only
    FlushGathered();
    const bool follows = !pending_.empty() && offset == PendingEnd() && count == unit_ &&
                         pending_.size() + count <= kGatherBound;
    if (!pending_.empty() && !follows)
      if (const Error e = Put()) return e;
    if (gather_ && size_ >= 0 && offset == size_ && Reserve(offset + static_cast<int64_t>(count))) {
      if (pending_.empty()) {
        pending_at_ = offset;
        unit_ = count;
      }
      Touched();
      const char* bytes = static_cast<const char*>(buffer);
      pending_.insert(pending_.end(), bytes, bytes + count);
      shared_->holding = true;
      size_ = offset + static_cast<int64_t>(count);
      done = count;
      return 0;
    }
    if (const Error e = Put()) return e;
    const Error e = WriteThrough(offset, buffer, count, done);
    if (size_ >= 0) size_ = std::max(size_, offset + static_cast<int64_t>(done));
    if (shared_) shared_->left -= static_cast<int64_t>(done);  // room the count does not know
    return e;
  }

  Error Size(int64_t& size) override {
    FlushGathered();
    if (size_ < 0) {
      struct stat st;
      if (fstat(fd_, &st) != 0) return DosErrorForErrno(errno, HostOp::Read);
      size_ = st.st_size;
    }
    size = size_;
    return 0;
  }

  Error Truncate(int64_t size) override {
    if (read_only_) return DosErrorForErrno(EROFS, HostOp::Write);
    FlushGathered();
    if (const Error e = Put()) return e;
    Touched();
    if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      size_ = -1;
      return DosErrorForErrno(errno, HostOp::Write);
    }
    // A cut takes the room reserved beyond the end with it.
    if (size_ < 0 || size < size_) reserved_end_ = 0;
    size_ = size;
    return 0;
  }

  Error Close() override;
  bool Flush(std::string& error) override {
    errno = 0;
    if (Put() == 0 && put_error_ == 0) return true;
    if (errno == 0) errno = put_errno_;
    error = "the records gathered for " + (name_.empty() ? std::string("a file") : name_) +
            " could not be written: " + std::strerror(errno ? errno : EIO);
    return false;
  }

  // Writes the gathered records. A record written in part is cut back; a
  // failure is also kept for the close, whoever asked for the write.
  // Mostly nothing is held: that is answered without a call.
  Error Put() { return Holds() ? PutHeld() : 0; }

 private:
  Error PutHeld() {
    if (pending_.empty()) return Cut();
    size_t done = 0;
    const Error e = WriteThrough(pending_at_, pending_.data(), pending_.size(), done);
    const size_t whole = done - done % unit_;
    if (e != 0) {
      const int err = errno;
      if (whole != done || cut_)
        ftruncate(fd_, static_cast<off_t>(pending_at_ + static_cast<int64_t>(whole)));
      cut_ = false;
      gather_ = false;
      Refused(e, err);
    }
    if (shared_) shared_->outstanding -= promised_;
    promised_ = 0;
    pending_.clear();
    return e != 0 ? e : Cut();
  }
  int64_t PendingEnd() const { return pending_at_ + static_cast<int64_t>(pending_.size()); }

  // A rewritten file is cut to what was written once that is on the host:
  // its blocks are kept instead of freed and taken again (on a medium
  // mounted with discard each freeing waits for the device).
  Error Cut() {
    if (!cut_) return 0;
    cut_ = false;
    if (ftruncate(fd_, static_cast<off_t>(size_)) == 0) return 0;
    const int err = errno;
    return Refused(DosErrorForErrno(err, HostOp::Write), err);
  }

  // The host refused what was gathered: the size is no longer known, and
  // the failure is kept for the close, whoever asked for the write.
  Error Refused(Error e, int err) {
    size_ = -1;
    put_error_ = e;
    put_errno_ = err;
    errno = err;
    return e;
  }

  // Before this file is read, sized or changed: what other open files of
  // the same entry gather goes to the host.
  void FlushGathered() {
    if (!shared_ || !shared_->holding) return;
    for (HostFile* other : shared_->open)
      if (other != this && Same(*other)) other->Put();
  }
  // Another open file of the same entry no longer knows its size.
  void Touched() {
    if (!shared_) return;
    for (HostFile* other : shared_->open)
      if (other != this && Same(*other)) other->size_ = -1;
  }

  Error WriteThrough(int64_t offset, const void* buffer, size_t count, size_t& done) {
    done = 0;
    Touched();
    while (done < count) {
      const ssize_t put = pwrite(fd_, static_cast<const char*>(buffer) + done, count - done,
                                 static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return DosErrorForErrno(errno, HostOp::Write);
      if (put == 0) return dos_error::kDiskFull;
      done += static_cast<size_t>(put);
    }
    return 0;
  }

  int64_t RoundUp(int64_t bytes) const {
    const int64_t b = shared_->block;
    return (bytes + b - 1) / b * b;
  }

  // Room up to end, in blocks: counted, or reserved on the medium a little
  // ahead once a file grows past its first block; false when the write is
  // to go through (the size limit near, a medium that reserves nothing).
  bool Reserve(int64_t end) {
    if (end <= reserved_end_) return true;
    const int64_t most = shared_->size_limit;
    if (end > most) return false;
    const int64_t from = std::max(reserved_end_, size_);
    const int64_t counted = RoundUp(end) - from / shared_->block * shared_->block;
    if (shared_->Promise(counted)) {
      promised_ += counted;
      reserved_end_ = std::min(RoundUp(end), most);
      return true;
    }
    const int64_t ahead = reserved_end_ > 0 ? static_cast<int64_t>(kGatherBound) : 0;
    const int64_t to = std::min(RoundUp(end + ahead), most);
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(to - from)) != 0) {
      gather_ = false;
      return false;
    }
    reserved_end_ = to;
    return true;
  }

  int fd_;
  bool read_only_;
  std::shared_ptr<Shared> shared_;  // nullptr: a file outside the drives
  std::weak_ptr<Node> node_;        // where it may stay open after Close, if anywhere
  uint64_t node_id_ = 0;
  std::string name_;
  int64_t size_ = -1;  // the file's size as last known, -1 for not known
  bool gather_ = false;
  bool cut_ = false;  // the host still holds what a rewrite emptied, past size_
  std::vector<char> pending_;
  int64_t pending_at_ = 0;
  size_t unit_ = 0;           // the size of each gathered record
  int64_t reserved_end_ = 0;  // room counted or reserved up to here, 0 for none
  int64_t promised_ = 0;      // counted room taken by the records gathered
  Error put_error_ = 0;       // a failed write of gathered records, not yet told
  int put_errno_ = 0;
};

void Shared::PutFor(uint64_t node, std::string_view name) {
  if (!holding) return;
  bool still = false;
  for (HostFile* f : open) {
    if (f->Is(node, name)) f->Put();
    still = still || f->Holds();
  }
  holding = still;
}

void Shared::PutAll() {
  for (HostFile* f : open) f->Put();
  holding = false;
}

Error HostFile::Close() {
  Error e = Put();
  if (e == 0) e = put_error_;
  put_error_ = 0;
  // The room reserved beyond the last block of the file is given back.
  if (reserved_end_ > 0 && (size_ < 0 || RoundUp(size_) < reserved_end_)) {
    struct stat st;
    if (size_ < 0 && fstat(fd_, &st) == 0) size_ = st.st_size;
    if (size_ >= 0 && ftruncate(fd_, static_cast<off_t>(size_)) != 0 && e == 0)
      e = DosErrorForErrno(errno, HostOp::Write);
  }
  const int fd = fd_;
  fd_ = -1;
  bool parked = false;
  if (shared_) {
    auto& open = shared_->open;
    open.erase(std::remove(open.begin(), open.end(), this), open.end());
    // Kept open for the next open, unless another name may lead to the
    // file (it was never gathered) or no room could be reserved; its size
    // stays known when this is the entry's only open file.
    if (!read_only_ && gather_ && !name_.empty() && shared_->keeper && e == 0)
      if (const auto node = node_.lock()) {
        const bool alone = std::none_of(open.begin(), open.end(),
                                        [this](const HostFile* o) { return Same(*o); });
        parked = shared_->keeper->Park(*node, fd, name_, alone ? size_ : -1);
      }
  }
  if (!parked && close(fd) != 0 && errno != EINTR && !read_only_ && e == 0)
    e = DosErrorForErrno(errno, HostOp::Write);
  return e;
}

void MakeHostFile(std::unique_ptr<OpenFile>& file, const std::shared_ptr<Shared>& shared,
                  const HostFileStart& start, std::weak_ptr<Node> folder) {
  OpenFile* kept = file.get();
  if (kept && typeid(*kept) == typeid(HostFile)) {
    auto& again = static_cast<HostFile&>(*kept);
    if (again.Reusable(*shared)) {
      again.Start(start, std::move(folder));
      return;
    }
  }
  file = std::make_unique<HostFile>(shared, start, std::move(folder));
}

}  // namespace folder

using folder::AttributesOf;
using folder::HostFile;
using folder::kAttrName;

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


}  // namespace dos
