// The host-folder drive.
//
// Safety: a DOS path never reaches the host as text. Every part is looked
// up in the listing of its folder and opened relative to the folder's
// descriptor with O_NOFOLLOW, so `..` cannot climb above the root and no
// part can carry a '/'. A symbolic link is listed only when its real target
// lies inside the drive's root and is no folder on the way to it (a link
// back to an ancestor would make walks endless); it is then reached by that
// real target.
//
// Within one run the drive keeps what it has read, as DOS does: nothing
// else runs on the PC meanwhile. Each folder is listed and sorted once and
// kept as a node of a tree below the root, with its descriptor; the drive's
// own changes are made to what it keeps as they are made to the host. The
// tree stays small: the folders used longest ago are let go past a bound
// of entries, their descriptors past a bound of descriptors (a folder let
// go is opened again below the nearest folder still open). A medium change
// drops all of it. Records appended to a file are gathered (see the open
// files below).
#include "platform/dos/folder_drive.h"

#include <dirent.h>
#include <endian.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/falloc.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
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
constexpr uint32_t kNoLink = UINT32_MAX;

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

// ---- open files -----------------------------------------------------------
//
// Records appended at the end of a file are gathered in the open file and
// written in one call: at a bound, before anything reads or changes the
// file (this open file or another of the same entry, or the drive looking
// at the entry), at close and before the program waits for a key. A record
// is gathered only when room for it is reserved on the medium below the
// file size limit, so a write still learns at once that the disk is full;
// where nothing can be reserved, every write goes through.

constexpr size_t kGatherBound = 64 * 1024;

class HostFile;
struct Node;
class FolderDrive;

// What a drive's open files share with it.
struct Shared {
  std::vector<HostFile*> open;    // the drive's open files
  FolderDrive* drive = nullptr;   // nullptr once the drive is gone
  int64_t block = 4096;           // the medium's block size
  int64_t size_limit = INT64_MAX;  // the process's file size limit
  void PutFor(uint64_t node, const std::string* name);
};

class HostFile final : public OpenFile {
 public:
  // A host file outside the drives.
  HostFile(int fd, bool read_only) : fd_(fd), read_only_(read_only) {}
  // Entry `name` of folder `node` (empty: reached through a link), its
  // size when known (-1 else); with `gather` its appends may be gathered.
  HostFile(int fd, bool read_only, std::shared_ptr<Shared> shared,
           const std::shared_ptr<Node>& node, uint64_t node_id, std::string name,
           int64_t size, bool gather);
  ~HostFile() override {
    if (fd_ >= 0) Close();
  }

  // Whether other is or may be the same file.
  bool Same(const HostFile& other) const {
    return name_.empty() || other.name_.empty() ||
           (node_id_ == other.node_id_ && name_ == other.name_);
  }
  bool Is(uint64_t node, const std::string* name) const {
    return !name || name_.empty() || (node_id_ == node && name_ == *name);
  }

  Error Read(int64_t offset, void* buffer, size_t count, size_t& done) override {
    done = 0;
    Settle();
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
    if (read_only_) return 150;  // on a host mounted read-only
    Settle();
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
      size_ = offset + static_cast<int64_t>(count);
      done = count;
      return 0;
    }
    const Error e = WriteThrough(offset, buffer, count, done);
    if (size_ >= 0) size_ = std::max(size_, offset + static_cast<int64_t>(done));
    return e;
  }

  Error Size(int64_t& size) override {
    Settle();
    if (size_ < 0) {
      struct stat st;
      if (fstat(fd_, &st) != 0) return DosErrorForErrno(errno, HostOp::Read);
      size_ = st.st_size;
    }
    size = size_;
    return 0;
  }

  Error Truncate(int64_t size) override {
    if (read_only_) return 150;
    Settle();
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
    if (Put() == 0) return true;
    error = "the records gathered for " + (name_.empty() ? std::string("a file") : name_) +
            " could not be written: " + std::strerror(errno ? errno : EIO);
    return false;
  }

  // Writes the gathered records. A record written in part is cut back.
  Error Put() {
    if (pending_.empty()) return 0;
    size_t done = 0;
    const Error e = WriteThrough(pending_at_, pending_.data(), pending_.size(), done);
    const size_t whole = done - done % unit_;
    if (e != 0) {
      const int err = errno;
      if (whole != done) ftruncate(fd_, static_cast<off_t>(pending_at_ + static_cast<int64_t>(whole)));
      size_ = -1;
      gather_ = false;
      errno = err;
    }
    pending_.clear();
    return e;
  }

 private:
  int64_t PendingEnd() const { return pending_at_ + static_cast<int64_t>(pending_.size()); }

  // Before this file is read, sized or changed: what other open files of
  // the same entry gather goes to the host.
  void Settle() {
    if (!shared_) return;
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
      if (put == 0) return 101;
      done += static_cast<size_t>(put);
    }
    return 0;
  }

  int64_t RoundUp(int64_t bytes) const {
    const int64_t b = shared_->block;
    return (bytes + b - 1) / b * b;
  }

  // Room on the medium up to end: reserved in blocks, a little ahead once
  // a file grows past its first; false when the write is to go through
  // (the size limit near, a medium that reserves nothing).
  bool Reserve(int64_t end) {
    if (end <= reserved_end_) return true;
    const int64_t most = shared_->size_limit;
    if (end > most) return false;
    const int64_t ahead = reserved_end_ > 0 ? static_cast<int64_t>(kGatherBound) : 0;
    const int64_t to = std::min(RoundUp(end + ahead), most);
    const int64_t from = std::max(reserved_end_, size_);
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
  std::weak_ptr<Node> node_;        // where it may stay open after Close
  uint64_t node_id_ = 0;
  std::string name_;
  int64_t size_ = -1;  // the file's size as last known, -1 for not known
  bool gather_ = false;
  std::vector<char> pending_;
  int64_t pending_at_ = 0;
  size_t unit_ = 0;           // the size of each gathered record
  int64_t reserved_end_ = 0;  // room reserved up to here, 0 for none
};

void Shared::PutFor(uint64_t node, const std::string* name) {
  for (HostFile* f : open)
    if (f->Is(node, name)) f->Put();
}

// ---- the drive's view of its folders -----------------------------------------

struct HostEntry {
  std::string host_name, dos_name;
  uint32_t link = kNoLink;  // its real target in Entries::targets, for a link
  bool is_dir = false;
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
  size_t LowerBound(const std::string& upper) const {
    return static_cast<size_t>(
        std::lower_bound(list.begin(), list.end(), upper,
                         [](const HostEntry& e, const std::string& q) { return e.dos_name < q; }) -
        list.begin());
  }
  const HostEntry* Find(std::string_view name) const {
    std::string upper(name);
    UpperAscii(upper);
    // Names are mostly looked up in the order of the listing: the one
    // found last and the one after it first.
    for (size_t i = hint; i < hint + 2 && i < list.size(); ++i)
      if (list[i].dos_name == upper) return &list[hint = i];
    const size_t at = LowerBound(upper);
    if (at < list.size() && list[at].dos_name == upper) return &list[hint = at];
    // A name that is no DOS name can still be a host name in another case.
    if (!IsValidShortName(upper))
      for (const HostEntry& e : list)
        if (EqualsIgnoreCase(e.host_name, name)) return &e;
    return nullptr;
  }
};

// A folder of the drive as the run knows it.
struct Node : std::enable_shared_from_this<Node> {
  Node* parent = nullptr;  // nullptr for the root
  std::string host_name;   // its name in its parent
  std::string target;      // the real path it is reached by, for a link
  uint64_t id = 0;
  uint64_t used = 0;  // when the run last used it
  int fd = -1;
  std::shared_ptr<Entries> entries;  // nullptr until listed
  uint64_t version = 0;              // own changes to its names so far
  bool gone = false;                 // dropped by the drive
  bool counted = false;              // among the drive's open folders
  std::map<std::string, std::shared_ptr<Node>> children;  // by host name
  // A file the program closed, open for reading and writing, kept for the
  // next open of the same entry, and its size.
  int parked = -1;
  std::string parked_name;
  int64_t parked_size = -1;

  ~Node() {
    Unpark();
    if (fd >= 0) close(fd);
  }
  void Unpark() {
    if (parked >= 0) close(parked);
    parked = -1;
  }
};

bool InsideRoot(std::string_view path, std::string_view root) {
  if (path.size() < root.size() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

// Puts the indexes of raw in ascending order of the entries' DOS names
// (keys: room for the work). A DOS name has at most 12 bytes and no zero
// byte, so its bytes, padded with zeros and read most significant first,
// order as the name does: the sort compares integers instead of strings.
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

// Gives the entries their DOS names from their host names: the plain form
// when every name is valid as 8.3 once upper-cased and no two clash, else
// aliases numbered in host-name order. True for the plain form.
bool GiveDosNames(std::vector<HostEntry>& raw, std::vector<uint32_t>& order,
                  std::vector<SortKey>& keys) {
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
    if (plain) return true;
  }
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
  return plain;
}

// Names the entries and puts them in ascending order of their DOS names,
// as a listing read afresh has them.
void NameEntries(Entries& s, std::vector<SortKey>& keys) {
  std::vector<HostEntry>& raw = s.list;
  std::vector<uint32_t> order(raw.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  s.plain = GiveDosNames(raw, order, keys);
  // Moved in place, one cycle of the permutation at a time (order[j] is the
  // entry that goes to j).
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
  s.hint = 0;
}

// ---- the drive ----------------------------------------------------------

// Entries kept of folders not in use, and descriptors of folders: past
// these the folders used longest ago are let go.
constexpr size_t kKeptEntries = 32 * 1024;
constexpr size_t kMostDescriptors = 512;

class FolderDrive final : public Drive {
 public:
  explicit FolderDrive(std::string folder)
      : folder_(std::move(folder)), shared_(std::make_shared<Shared>()) {
    shared_->drive = this;
  }
  ~FolderDrive() override {
    shared_->drive = nullptr;
    Drop();
  }

  Error Ready() override {
    if (const Error e = Drive::Ready()) return e;
    return OpenRoot();
  }
  void MediumChanged() override { Drop(); }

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

  // The folder's descriptor, opened again when it was let go; -1 with
  // errno set when the host refuses.
  int Fd(Node& n);
  // Keeps the file of entry `name` of n open for its next open, unless n
  // is gone.
  bool Park(Node& n, int fd, const std::string& name, int64_t size);
  // Before the entry is opened or looked at: records gathered for it are
  // written.
  void Settle(const Node& n, const HostEntry& e) {
    shared_->PutFor(n.id, e.link == kNoLink ? &e.host_name : nullptr);
  }

 private:
  // An entry looked up: its folder and the entry (nullptr: none).
  struct Found {
    std::shared_ptr<Node> folder;
    const HostEntry* entry = nullptr;
    bool invalid = false;  // the last part cannot name a DOS entry
    const std::string& Target() const { return folder->entries->TargetOf(*entry); }
  };

  Error OpenRoot();
  void Drop();
  Error Resolve(Parts folders, std::shared_ptr<Node>& node,
                std::vector<std::string>* names = nullptr);
  Error Step(Node& n, const std::string& part, std::shared_ptr<Node>& child,
             std::string* name);
  Error Listed(Node& n);
  int ReadListing(Node& n, Entries& s);
  void AddEntry(Node& n, Entries& s, const char* name, unsigned type);
  std::string RealPath(const Node& n) const;
  int Reopen(Node& n);
  int OpenBelow(Node& anchor, const std::string& path);
  void Admit(Node& n);
  void CloseOldest();
  void Shrink();
  void Forget(Node& n);
  Error Locate(Parts path, Found& found);
  int OpenEntry(const Found& f, int flags);
  Entries& Mutable(Node& n);
  void AddName(Node& n, const std::string& host_name, bool is_dir);
  void RemoveName(Node& n, const HostEntry* entry);
  bool TakeParked(const Found& f, int& fd, int64_t& size);
  std::unique_ptr<OpenFile> FileOf(const Found& f, const std::string& host_name, int fd,
                                   bool read_only, int64_t size, bool gather);
  Error Empty(const Found& f, int fd, std::unique_ptr<OpenFile>& file);
  Error MakeNew(Parts path, const Found& f, std::unique_ptr<OpenFile>& file);
  Error Move(const Found& from, const Found& to, const std::string& to_name);

  std::string folder_;  // as configured
  std::string root_;    // its real path; empty while it cannot be found
  std::shared_ptr<Node> root_node_;
  std::shared_ptr<Shared> shared_;
  uint64_t next_id_ = 0, clock_ = 0;
  std::vector<std::weak_ptr<Node>> open_;    // folders but the root holding descriptors
  std::vector<std::weak_ptr<Node>> listed_;  // folders but the root holding a listing
  size_t kept_entries_ = 0;                  // about, in the listings of listed_
  size_t descriptor_budget_ = kMostDescriptors;
  // The folder resolved last, as the parts were spelled, and its nodes.
  std::vector<std::string> last_parts_;
  std::vector<std::shared_ptr<Node>> last_nodes_;
  std::vector<char> dirents_;  // room for the names of one host call
  std::vector<SortKey> keys_;  // room for sorting one listing
};

HostFile::HostFile(int fd, bool read_only, std::shared_ptr<Shared> shared,
                   const std::shared_ptr<Node>& node, uint64_t node_id, std::string name,
                   int64_t size, bool gather)
    : fd_(fd), read_only_(read_only), shared_(std::move(shared)), node_(node),
      node_id_(node_id), name_(std::move(name)), size_(size), gather_(gather && !read_only) {
  shared_->open.push_back(this);
}

Error HostFile::Close() {
  Error e = Put();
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
    // Kept open for the next open when it is the entry's only open file
    // that may write: its size then stays known.
    const bool alone = std::none_of(open.begin(), open.end(),
                                    [this](const HostFile* o) { return Same(*o); });
    const auto node = node_.lock();
    if (!read_only_ && !name_.empty() && node && shared_->drive && e == 0)
      parked = shared_->drive->Park(*node, fd, name_, alone ? size_ : -1);
  }
  if (!parked && close(fd) != 0 && errno != EINTR && !read_only_ && e == 0)
    e = DosErrorForErrno(errno, HostOp::Write);
  return e;
}

// A listing for a search: the folder's entries as they were when it
// started, and as they now are once the drive has changed them.
class HostListing final : public Listing {
 public:
  HostListing(std::shared_ptr<Shared> shared, std::shared_ptr<Node> node)
      : shared_(std::move(shared)), node_(std::move(node)), s_(node_->entries),
        seen_(node_->version) {}
  size_t Count() const override { return s_->list.size(); }
  const std::string& Name(size_t i) const override { return s_->list[i].dos_name; }
  bool IsFolder(size_t i) const override { return s_->list[i].is_dir; }
  Error Attributes(size_t i, uint8_t& attr, int64_t& size) override {
    FolderDrive* drive = shared_->drive;
    if (!drive || node_->gone) return 2;
    const HostEntry& e = s_->list[i];
    drive->Settle(*node_, e);
    const int fd = e.link == kNoLink ? drive->Fd(*node_) : -1;
    if (e.link == kNoLink && fd < 0) return DosErrorForErrno(errno, HostOp::Lookup);
    const int err = ReadEntry(fd, e.host_name, e.is_dir, s_->TargetOf(e), attr, size);
    return err == 0 ? 0 : DosErrorForErrno(err, HostOp::Lookup);
  }
  bool Refresh() override {
    if (node_->gone || node_->version == seen_ || !node_->entries) return false;
    s_ = node_->entries;
    seen_ = node_->version;
    return true;
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Node> node_;
  std::shared_ptr<const Entries> s_;
  uint64_t seen_;
};

Error FolderDrive::OpenRoot() {
  if (root_node_) return 0;
  char real[PATH_MAX];
  if (!realpath(folder_.c_str(), real)) return 152;
  const int fd = open(real, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 152;
  root_ = real;
  root_node_ = std::make_shared<Node>();
  root_node_->fd = fd;
  root_node_->id = ++next_id_;
  struct statvfs vfs;
  if (fstatvfs(fd, &vfs) == 0 && vfs.f_bsize > 0)
    shared_->block = static_cast<int64_t>(vfs.f_bsize);
  // The limits stay as they are for the run. Each folder kept open may hold
  // two descriptors; room is left for the program's own files.
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    shared_->size_limit = static_cast<int64_t>(limit.rlim_cur);
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    descriptor_budget_ = std::clamp<size_t>(
        limit.rlim_cur > 64 ? (limit.rlim_cur - 64) / 4 : 0, 4, kMostDescriptors);
  return 0;
}

// Marks n and every folder below it as dropped.
void MarkGone(Node& n) {
  n.gone = true;
  for (auto& [name, child] : n.children) MarkGone(*child);
}

// Forgets every folder: what the drive holds is let go.
void FolderDrive::Drop() {
  shared_->PutFor(0, nullptr);
  if (root_node_) MarkGone(*root_node_);
  root_node_.reset();
  root_.clear();
  open_.clear();
  listed_.clear();
  kept_entries_ = 0;
  last_parts_.clear();
  last_nodes_.clear();
}

// The node of `folders`, from the folders resolved last as far as the
// parts are the same; names gets the DOS names of the folders on the way.
Error FolderDrive::Resolve(Parts folders, std::shared_ptr<Node>& node,
                           std::vector<std::string>* names) {
  if (const Error e = OpenRoot()) return e;
  size_t same = 0;
  if (!names && !last_nodes_.empty())
    while (same < folders.size() && same < last_parts_.size() &&
           folders[same] == last_parts_[same])
      ++same;
  if (same == 0) last_nodes_.assign(1, root_node_);
  last_parts_.resize(same);
  last_nodes_.resize(same + 1);
  node = last_nodes_[same];
  node->used = ++clock_;
  for (size_t i = same; i < folders.size(); ++i) {
    std::string name;
    std::shared_ptr<Node> child;
    if (const Error e = Step(*node, folders[i], child, names ? &name : nullptr)) return e;
    if (names) names->push_back(std::move(name));
    last_parts_.push_back(folders[i]);
    last_nodes_.push_back(child);
    node = std::move(child);
  }
  return 0;
}

// The folder `part` of n as child; name gets its DOS name.
Error FolderDrive::Step(Node& n, const std::string& part, std::shared_ptr<Node>& child,
                        std::string* name) {
  if (!IsPartOk(part)) return 3;
  if (const Error e = Listed(n)) return e;
  const HostEntry* e = n.entries->Find(part);
  if (!e || !e->is_dir) return 3;
  if (name) *name = e->dos_name;
  std::shared_ptr<Node>& slot = n.children[e->host_name];
  if (!slot) {
    slot = std::make_shared<Node>();
    slot->parent = &n;
    slot->host_name = e->host_name;
    slot->target = n.entries->TargetOf(*e);
    slot->id = ++next_id_;
  }
  child = slot;
  child->used = ++clock_;
  return 0;
}

// Lists n unless it is listed.
Error FolderDrive::Listed(Node& n) {
  if (n.entries) return 0;
  auto s = std::make_shared<Entries>();
  if (const int err = ReadListing(n, *s))
    return (!n.parent && err == ENOENT) ? 152 : DosErrorForErrno(err, HostOp::Dir);
  n.entries = std::move(s);
  if (n.parent) {
    listed_.push_back(n.weak_from_this());
    kept_entries_ += n.entries->list.size() + 1;
    if (kept_entries_ > kKeptEntries) Shrink();
  }
  return 0;
}

int FolderDrive::ReadListing(Node& n, Entries& s) {
  const int fd = Fd(n);
  if (fd < 0) return errno;
  dirents_.resize(64 * 1024);
  while (true) {
    const ssize_t got = getdents64(fd, dirents_.data(), dirents_.size());
    if (got < 0) return errno;
    if (got == 0) break;
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      dirent64 de;  // copied out: the buffer keeps no alignment promise
      std::memcpy(&de, dirents_.data() + at, offsetof(dirent64, d_name));
      const char* name = dirents_.data() + at + offsetof(dirent64, d_name);
      at += de.d_reclen;
      if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
        AddEntry(n, s, name, de.d_type);
    }
  }
  if (s.list.capacity() > 1024 && s.list.capacity() > s.list.size() + s.list.size() / 4)
    s.list.shrink_to_fit();
  NameEntries(s, keys_);
  return 0;
}

// The real path of folder n: its link's target or its parent's and its name.
std::string FolderDrive::RealPath(const Node& n) const {
  if (!n.target.empty()) return n.target;
  if (!n.parent) return root_;
  return RealPath(*n.parent) + "/" + n.host_name;
}

// The entry `name` of folder n, a kind the drive lists, added to s.
void FolderDrive::AddEntry(Node& n, Entries& s, const char* name, unsigned type) {
  const int fd = n.fd;
  if (type == DT_UNKNOWN) {
    struct stat es;
    if (fstatat(fd, name, &es, AT_SYMLINK_NOFOLLOW) != 0) return;
    type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISREG(es.st_mode) ? DT_REG
           : S_ISLNK(es.st_mode) ? DT_LNK : DT_UNKNOWN;
  }
  if (type == DT_DIR || type == DT_REG) {
    HostEntry& e = s.list.emplace_back();  // built in place: no entry moves
    e.host_name.assign(name);
    e.is_dir = type == DT_DIR;
    return;
  }
  // Devices, pipes and sockets are no DOS files. A link counts when its
  // real target is a file or folder inside the drive and no folder on the
  // way to this one (whose real paths begin the real path of this one).
  if (type != DT_LNK) return;
  char real[PATH_MAX];
  if (!realpath(PathOf(fd, name).c_str(), real) || !InsideRoot(real, root_)) return;
  struct stat ts;
  if (stat(real, &ts) != 0 || !(S_ISDIR(ts.st_mode) || S_ISREG(ts.st_mode))) return;
  if (S_ISDIR(ts.st_mode) && InsideRoot(RealPath(n), real)) return;
  s.list.push_back({name, {}, static_cast<uint32_t>(s.targets.size()), S_ISDIR(ts.st_mode)});
  s.targets.emplace_back(real);
}

int FolderDrive::Fd(Node& n) {
  n.used = ++clock_;
  if (n.fd >= 0) return n.fd;
  int fd = Reopen(n);
  if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
    // The program's own files took the room: every folder is let go.
    while (!open_.empty()) CloseOldest();
    fd = Reopen(n);
  }
  if (fd < 0) return -1;
  n.fd = fd;
  Admit(n);
  return fd;
}

// Opens folder n below the nearest folder on its way still open (or its
// link's target).
int FolderDrive::Reopen(Node& n) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (!n.target.empty()) return open(n.target.c_str(), kFlags);
  std::string path = n.host_name;
  Node* anchor = n.parent;
  while (anchor->fd < 0 && anchor->parent && anchor->target.empty()) {
    path = anchor->host_name + "/" + path;
    anchor = anchor->parent;
  }
  return OpenBelow(*anchor, path);
}

// Opens the folder path (host names joined by '/') below anchor, through
// no link.
int FolderDrive::OpenBelow(Node& anchor, const std::string& path) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const int from = Fd(anchor);
  if (from < 0) return -1;
  if (path.find('/') == std::string::npos) return openat(from, path.c_str(), kFlags);
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, from, path.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG))
    return static_cast<int>(fd);
  // Without openat2: one level after the other.
  int at = dup(from);
  for (size_t start = 0; at >= 0 && start < path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    const int next = openat(at, path.substr(start, end - start).c_str(), kFlags);
    close(at);
    at = next;
    start = end + 1;
  }
  return at;
}

// Counts n's descriptors; past the budget the folders used longest ago
// close theirs, a quarter at a time, so that a walk wider than the budget
// pays little.
void FolderDrive::Admit(Node& n) {
  if (!n.parent || n.counted) return;
  n.counted = true;
  open_.push_back(n.weak_from_this());
  if (open_.size() <= descriptor_budget_) return;
  const size_t keep = descriptor_budget_ - descriptor_budget_ / 4;
  const auto used = [](const std::weak_ptr<Node>& w) {
    const auto node = w.lock();
    return node ? node->used : 0;
  };
  std::nth_element(open_.begin(), open_.begin() + static_cast<long>(open_.size() - keep),
                   open_.end(), [&](const auto& a, const auto& b) { return used(a) < used(b); });
  while (open_.size() > keep) CloseOldest();
}

// Closes the descriptors of open_'s first folder (after Admit's ordering,
// one of the oldest).
void FolderDrive::CloseOldest() {
  const std::shared_ptr<Node> n = open_.front().lock();
  open_.front() = std::move(open_.back());
  open_.pop_back();
  if (!n) return;
  n->counted = false;
  n->Unpark();
  if (n->fd >= 0) close(n->fd);
  n->fd = -1;
}

// Lets go of the folders used longest ago that hold nothing in use (no
// folder below them, no search, not on the way last resolved), until the
// listings kept are well within their bound.
void FolderDrive::Shrink() {
  std::vector<std::shared_ptr<Node>> alive;
  for (const auto& w : listed_)
    if (auto n = w.lock(); n && !n->gone) alive.push_back(std::move(n));
  std::sort(alive.begin(), alive.end(),
            [](const auto& a, const auto& b) { return a->used < b->used; });
  size_t kept = 0;
  for (const auto& n : alive) kept += n->entries->list.size() + 1;
  listed_.clear();
  for (const auto& n : alive) {
    // Held here, in alive and by its parent only: free.
    const bool free = n->children.empty() && n.use_count() == 2;
    if (free && kept > kKeptEntries / 2) {
      kept -= n->entries->list.size() + 1;
      Forget(*n);
    } else {
      listed_.push_back(n);
    }
  }
  kept_entries_ = kept;
}

// Takes n and the folders below it out of the tree.
void FolderDrive::Forget(Node& n) {
  MarkGone(n);
  n.parent->children.erase(n.host_name);
}

bool FolderDrive::Park(Node& n, int fd, const std::string& name, int64_t size) {
  if (n.gone) return false;
  n.Unpark();
  n.parked = fd;
  n.parked_name = name;
  n.parked_size = size;
  Admit(n);
  return true;
}

Error FolderDrive::Locate(Parts path, Found& found) {
  found = Found{};
  if (const Error e = Resolve(path.first(path.size() - 1), found.folder)) return e;
  if (!IsPartOk(path.back())) {
    found.invalid = true;
    return 0;
  }
  if (const Error e = Listed(*found.folder)) return e;
  found.entry = found.folder->entries->Find(path.back());
  return 0;
}

int FolderDrive::OpenEntry(const Found& f, int flags) {
  if (f.entry->link != kNoLink) return open(f.Target().c_str(), flags);
  const int folder = Fd(*f.folder);
  if (folder < 0) return -1;
  const int fd = openat(folder, f.entry->host_name.c_str(), flags);
  if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || open_.empty()) return fd;
  // The program's own files took the room: the folders are let go.
  while (!open_.empty()) CloseOldest();
  const int again = Fd(*f.folder);
  return again < 0 ? -1 : openat(again, f.entry->host_name.c_str(), flags);
}

// The folder's entries to be changed; a search walking them keeps its own.
Entries& FolderDrive::Mutable(Node& n) {
  if (n.entries.use_count() > 1) n.entries = std::make_shared<Entries>(*n.entries);
  ++n.version;
  return *n.entries;
}

// An entry made by the drive, named as a listing read afresh names it.
void FolderDrive::AddName(Node& n, const std::string& host_name, bool is_dir) {
  Entries& s = Mutable(n);
  std::string upper(host_name);
  UpperAscii(upper);
  const size_t at = s.LowerBound(upper);
  if (s.plain && IsValidShortName(upper) &&
      (at == s.list.size() || s.list[at].dos_name != upper)) {
    s.list.insert(s.list.begin() + static_cast<long>(at), {host_name, upper, kNoLink, is_dir});
  } else {
    s.list.push_back({host_name, {}, kNoLink, is_dir});
    NameEntries(s, keys_);
  }
  if (n.parent) ++kept_entries_;
}

// An entry gone by the drive's doing; the aliases of the rest are named
// anew.
void FolderDrive::RemoveName(Node& n, const HostEntry* entry) {
  const size_t at = static_cast<size_t>(entry - n.entries->list.data());
  Entries& s = Mutable(n);
  s.list.erase(s.list.begin() + static_cast<long>(at));
  if (!s.plain) NameEntries(s, keys_);
  s.hint = 0;
}

// ---- operations ---------------------------------------------------------

Error FolderDrive::FindFolder(Parts folder, std::vector<std::string>& names) {
  names.clear();
  std::shared_ptr<Node> node;
  return Resolve(folder, node, &names);
}

Error FolderDrive::Find(Parts path, EntryInfo& info) {
  if (path.empty()) {
    if (const Error e = OpenRoot()) return e;
    info = EntryInfo{"", kFolderBit, 0};
    return 0;
  }
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return 2;
  Settle(*f.folder, *f.entry);
  const int fd = f.entry->link == kNoLink ? Fd(*f.folder) : -1;
  if (f.entry->link == kNoLink && fd < 0) return DosErrorForErrno(errno, HostOp::Lookup);
  const int err = ReadEntry(fd, f.entry->host_name, f.entry->is_dir, f.Target(), info.attr,
                            info.size);
  info.name = f.entry->dos_name;
  return err == 0 ? 0 : DosErrorForErrno(err, HostOp::Lookup);
}

Error FolderDrive::List(Parts folder, std::unique_ptr<Listing>& listing) {
  std::shared_ptr<Node> node;
  if (const Error e = Resolve(folder, node)) return e;
  if (const Error e = Listed(*node)) return e;
  listing = std::make_unique<HostListing>(shared_, node);
  return 0;
}

// The found entry's file as the program left it at its last close, open
// for reading and writing, and its size (-1: not known); false when there
// is none.
bool FolderDrive::TakeParked(const Found& f, int& fd, int64_t& size) {
  Node& n = *f.folder;
  if (n.parked < 0 || f.entry->link != kNoLink || n.parked_name != f.entry->host_name)
    return false;
  fd = n.parked;
  size = n.parked_size;
  n.parked = -1;
  n.used = ++clock_;
  return true;
}

// An open file of entry host_name of f's folder; one reached through a
// link (host_name empty) is never gathered nor kept open, as other names
// may lead to it.
std::unique_ptr<OpenFile> FolderDrive::FileOf(const Found& f, const std::string& host_name,
                                              int fd, bool read_only, int64_t size,
                                              bool gather) {
  return std::make_unique<HostFile>(fd, read_only, shared_, f.folder, f.folder->id, host_name,
                                    size, gather && !host_name.empty());
}

// The entry's host name, or empty when it is reached through a link.
const std::string& DirectName(const HostEntry& e) {
  static const std::string none;
  return e.link == kNoLink ? e.host_name : none;
}

// Whether fd is a regular file its owner may write (read-only for
// everybody, root included), and its size; gather when it has no other
// name that could show it unwritten.
bool Writable(int fd, int64_t& size, bool& gather) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IWUSR)) return false;
  size = st.st_size;
  gather = st.st_nlink == 1;
  return true;
}

Error FolderDrive::Open(Parts path, OpenMode mode, std::unique_ptr<OpenFile>& file) {
  if (path.empty()) return 5;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return 2;
  if (f.entry->is_dir) return 5;
  Settle(*f.folder, *f.entry);
  const bool writing = mode == OpenMode::ReadWrite;
  int fd = -1;
  int64_t size = -1;
  if (writing && TakeParked(f, fd, size)) {
    file = FileOf(f, DirectName(*f.entry), fd, false, size, true);
    return 0;
  }
  const int flags = (writing ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  fd = OpenEntry(f, flags);
  // A host file system mounted read-only is a write-protected medium.
  bool read_only = !writing;
  if (fd < 0 && errno == EROFS && writing) {
    fd = OpenEntry(f, (flags & ~O_RDWR) | O_RDONLY);
    read_only = true;
  }
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Lookup);
  bool gather = false;
  // A file only read needs no look: a folder swapped in fails at the
  // first read.
  if (writing && !Writable(fd, size, gather)) {
    close(fd);
    return 5;
  }
  file = FileOf(f, DirectName(*f.entry), fd, read_only, size, gather);
  return 0;
}

// Empties the existing file open as fd, unless it is read-only; a file
// created anew starts with the archive attribute alone.
Error FolderDrive::Empty(const Found& f, int fd, std::unique_ptr<OpenFile>& file) {
  int64_t size = 0;
  bool gather = false;
  if (!Writable(fd, size, gather)) {
    close(fd);
    return 5;
  }
  if (ftruncate(fd, 0) != 0) {
    const int err = errno;
    close(fd);
    return DosErrorForErrno(err, HostOp::Create);
  }
  fremovexattr(fd, kAttrName);
  file = FileOf(f, DirectName(*f.entry), fd, false, 0, gather);
  return 0;
}

Error FolderDrive::MakeNew(Parts path, const Found& f, std::unique_ptr<OpenFile>& file) {
  const int folder = Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Create);
  // An entry the drive does not list (a link to outside it) stays refused.
  const int fd = openat(folder, path.back().c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Create);
  AddName(*f.folder, path.back(), false);
  file = FileOf(f, path.back(), fd, false, 0, true);
  return 0;
}

Error FolderDrive::Create(Parts path, std::unique_ptr<OpenFile>& file) {
  if (path.empty()) return 5;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid) return 3;
  if (!f.entry) return MakeNew(path, f, file);
  if (f.entry->is_dir) return 5;
  Settle(*f.folder, *f.entry);
  int fd = -1;
  int64_t size = -1;
  if (!TakeParked(f, fd, size))
    fd = OpenEntry(f, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Create);
  return Empty(f, fd, file);
}

Error FolderDrive::Erase(Parts path) {
  Found f;
  if (path.empty()) return 5;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return 2;
  if (f.entry->is_dir) return 5;
  Settle(*f.folder, *f.entry);
  if (f.folder->parked_name == f.entry->host_name) f.folder->Unpark();
  const int folder = Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Lookup);
  const char* name = f.entry->host_name.c_str();
  struct stat st;
  const int looked = f.entry->link == kNoLink ? fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW)
                                              : stat(f.Target().c_str(), &st);
  if (looked != 0) return DosErrorForErrno(errno, HostOp::Lookup);
  if (!(st.st_mode & S_IWUSR)) return 5;
  // The entry goes, not what a link points to.
  if (unlinkat(folder, name, 0) != 0) return DosErrorForErrno(errno, HostOp::Erase);
  RemoveName(*f.folder, f.entry);
  return 0;
}

// Renames the found file to to_name in the folder of `to`.
Error FolderDrive::Move(const Found& from, const Found& to, const std::string& to_name) {
  const int from_fd = Fd(*from.folder);
  const int to_fd = from_fd < 0 ? -1 : Fd(*to.folder);
  if (to_fd < 0) return DosErrorForErrno(errno, HostOp::Erase);
  const char* from_name = from.entry->host_name.c_str();
  // The new name is never put over an entry the drive does not list; a
  // file system without that form of rename is looked at first.
  int moved = renameat2(from_fd, from_name, to_fd, to_name.c_str(), RENAME_NOREPLACE);
  struct stat st;
  if (moved != 0 && errno == EINVAL) {
    if (fstatat(to_fd, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return 5;
    moved = renameat(from_fd, from_name, to_fd, to_name.c_str());
  }
  if (moved != 0) return errno == EXDEV ? 17 : DosErrorForErrno(errno, HostOp::Erase);
  const std::string target = from.Target();
  RemoveName(*from.folder, from.entry);
  AddName(*to.folder, to_name, false);
  if (!target.empty()) {
    // A link keeps its target under its new name.
    Entries& s = *to.folder->entries;
    HostEntry* e = const_cast<HostEntry*>(s.Find(to_name));
    if (e) e->link = static_cast<uint32_t>(s.targets.size());
    if (e) s.targets.push_back(target);
  }
  return 0;
}

Error FolderDrive::Rename(Parts from, Parts to) {
  if (from.empty() || to.empty()) return 5;
  Found t, f;
  if (const Error e = Locate(to, t)) return e;
  if (t.invalid) return 3;
  if (t.entry) return 5;
  if (const Error e = Locate(from, f)) return e;
  if (f.invalid || !f.entry) return 2;
  if (f.entry->is_dir) return 5;
  Settle(*f.folder, *f.entry);
  if (f.folder->parked_name == f.entry->host_name) f.folder->Unpark();
  return Move(f, t, to.back());
}

Error FolderDrive::GetAttributes(Parts path, uint8_t& attr) {
  EntryInfo info;
  const Error e = Find(path, info);
  attr = info.attr;
  return e;
}

Error FolderDrive::SetAttributes(Parts path, uint8_t attr) {
  if (path.empty()) return 5;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return 2;
  Settle(*f.folder, *f.entry);
  if (f.folder->parked_name == f.entry->host_name) f.folder->Unpark();
  const int fd = OpenEntry(f, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK |
                                  (f.entry->is_dir ? O_DIRECTORY : 0));
  if (fd < 0) return DosErrorForErrno(errno, HostOp::Attr);
  const int err = WriteAttributes(fd, attr);
  close(fd);
  return err == 0 ? 0 : DosErrorForErrno(err, HostOp::Attr);
}

Error FolderDrive::MakeFolder(Parts path) {
  if (path.empty()) return 5;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid) return 3;
  if (f.entry) return 5;
  const int folder = Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Create);
  if (mkdirat(folder, path.back().c_str(), 0777) != 0)
    return DosErrorForErrno(errno, HostOp::Create);
  AddName(*f.folder, path.back(), true);
  return 0;
}

Error FolderDrive::RemoveFolder(Parts path) {
  if (path.empty()) return 5;
  Found f;
  if (const Error e = Locate(path, f)) return e;
  if (f.invalid || !f.entry) return 3;
  if (!f.entry->is_dir || f.entry->link != kNoLink) return 5;
  const int folder = Fd(*f.folder);
  if (folder < 0) return DosErrorForErrno(errno, HostOp::Erase);
  if (unlinkat(folder, f.entry->host_name.c_str(), AT_REMOVEDIR) != 0)
    return DosErrorForErrno(errno, HostOp::Erase);
  // The folder's node goes; a search over it finds its entries gone.
  const auto child = f.folder->children.find(f.entry->host_name);
  if (child != f.folder->children.end()) Forget(*child->second);
  RemoveName(*f.folder, f.entry);
  last_parts_.clear();
  last_nodes_.clear();
  return 0;
}

Error FolderDrive::FreeSpace(int64_t& bytes) {
  if (const Error e = OpenRoot()) return e;
  shared_->PutFor(0, nullptr);
  struct statvfs vfs;
  if (fstatvfs(root_node_->fd, &vfs) != 0) return DosErrorForErrno(errno, HostOp::Lookup);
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
