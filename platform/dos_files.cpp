// DOS file variables on host files: record files, text files, erase and
// attributes, and the program's own file.
//
// The state of an open file lives in a table indexed by its descriptor, not
// in the DosFile, so that the end of the program can flush and close every
// file even when the DosFile that opened it is out of reach. Positions are
// kept here and the host is read and written with pread/pwrite; record
// reads are served from a read-ahead buffer, and records appended at the
// end are kept back and handed over in one write (see KeepBack). Every
// write through any handle bumps a generation counter that makes the
// read-ahead and the remembered size of every handle stale, so two handles
// on one file stay coherent.
// (Changes made by other processes while a file is open are not watched.)
//
// DOS rules for everybody, root included: a file without its owner write bit
// cannot be opened for writing, truncated or erased (5); on a
// write-protected drive every create, write, erase and attribute change
// fails with 150. Opening for reading and writing there still works; the
// first write fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/dos.h"
#include "platform/dos_internal.h"
#include "platform/host.h"

namespace dosfs {
namespace {

struct OpenFile {
  bool used = false;
  bool text = false;
  bool can_read = false;
  bool can_write = false;
  bool host_read_only = false;  // the host refused writing (EROFS)
  char drive = 0;               // 0: the program's own file
  uint32_t record_size = 1;
  int64_t pos = 0;              // next byte to read or write
  int64_t size = 0;             // valid while size_generation is current
  uint64_t size_generation = 0;
  // Text output: bytes not yet written. Text input and record reads: bytes
  // read ahead, the first of them at buffer_offset.
  std::string buffer;
  size_t buffer_index = 0;      // text input: next byte of buffer
  int64_t buffer_offset = 0;
  uint64_t buffer_generation = 0;
  dev_t dev = 0;  // the host file's identity
  ino_t ino = 0;
  // Record file: bytes appended at the end and kept back, the first of
  // them at kept_offset; the host has reserved room up to reserved_end.
  std::string kept;
  int64_t kept_offset = 0;
  int64_t reserved_end = 0;
  int64_t block = 4096;      // the host's block size for the file
  bool no_reserve = false;   // the host cannot reserve room
  int16_t kept_error = 0;    // a failed hand-over, reported next
  std::string dos_path, host_path;
};

// Clears a slot but keeps the capacity of its buffers: files are opened
// and closed by the thousand in a checksum run.
void Clear(OpenFile& o) {
  o.used = o.text = o.can_read = o.can_write = o.host_read_only = false;
  o.drive = 0;
  o.record_size = 1;
  o.pos = o.size = 0;
  o.size_generation = 0;
  o.buffer.clear();
  o.buffer_index = 0;
  o.buffer_offset = 0;
  o.buffer_generation = 0;
  o.dev = 0;
  o.ino = 0;
  o.kept.clear();
  o.kept_offset = o.reserved_end = 0;
  o.block = 4096;
  o.no_reserve = false;
  o.kept_error = 0;
  o.dos_path.clear();
  o.host_path.clear();
}

std::vector<OpenFile> files;
// Descriptors of the files holding kept-back bytes.
std::vector<int> keeping;
uint64_t write_generation = 1;
uint8_t file_mode = 2;

constexpr size_t kTextBuffer = 4096;
constexpr size_t kReadAhead = 8192;

OpenFile* Lookup(const DosFile& f) {
  if (!f.is_open || f.fd < 0 || static_cast<size_t>(f.fd) >= files.size())
    return nullptr;
  OpenFile& o = files[static_cast<size_t>(f.fd)];
  return o.used ? &o : nullptr;
}

// The open file behind f, checked for the operation; nullptr after a
// failure was recorded.
OpenFile* Use(DosFile& f, Io io, const char* op) {
  OpenFile* o = Lookup(f);
  if (!o) {
    Fail(io, dos_error::kFileNotOpen, op, f.name, f.host_path);
    return nullptr;
  }
  if (o->drive) {
    const Drive* d = DriveFor(o->drive);
    if (d && !d->inserted) {
      Fail(io, dos_error::kDriveNotReady, op, o->dos_path, o->host_path);
      return nullptr;
    }
  }
  return o;
}

// 0 or the DOS error for a write on o now.
int16_t WriteRefusal(const OpenFile& o) {
  if (!o.can_write) return dos_error::kAccessDenied;
  if (o.drive) {
    const Drive* d = DriveFor(o.drive);
    if (d && !d->inserted) return dos_error::kDriveNotReady;
    if (d && d->write_protected) return dos_error::kWriteProtected;
  }
  if (o.host_read_only) return dos_error::kWriteProtected;
  return 0;
}

// Reads up to n bytes at offset; returns the count or -1 with errno. A
// short read of a regular file is its end, unless the size the handle knows
// says more is there (a read cut short by a signal).
ssize_t ReadAt(int fd, const OpenFile& o, void* buffer, size_t n,
               int64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = pread(fd, static_cast<char*>(buffer) + done, n - done,
                              static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
    if (done < n && !(o.size_generation == write_generation &&
                      offset + static_cast<int64_t>(done) < o.size))
      break;
  }
  return static_cast<ssize_t>(done);
}

// Writes n bytes at offset; returns the count written (short on failure,
// with errno set).
size_t WriteAt(int fd, const void* buffer, size_t n, int64_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = pwrite(fd, static_cast<const char*>(buffer) + done,
                               n - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (put == 0) {
      errno = ENOSPC;
      break;
    }
    done += static_cast<size_t>(put);
  }
  return done;
}

// Notes a write of bytes [offset, end) through o.
void NoteWrite(OpenFile& o, int64_t end) {
  const bool size_known = o.size_generation == write_generation;
  ++write_generation;
  ForgetFound();
  PrepareDropFile(o.dev, o.ino);
  if (size_known) {
    o.size = std::max(o.size, end);
    o.size_generation = write_generation;
  }
  o.buffer_generation = 0;
}

// ---- records kept back ----------------------------------------------------
//
// A checksum run appends one 19-byte record for every new program: one
// host write each would cost more than reading the program. Records
// appended at the end of a record file are therefore kept back and handed
// to the host in one write when the file is closed, read through, looked
// at through another handle, or when what is kept back grows large. Room
// for them is reserved on the host first (fallocate, keeping the file's
// size, up to the end of the block the record ends in), so a full disk is
// still reported by the write that ran into it. Where the host cannot
// reserve room, every write goes straight through.

constexpr size_t kMaxKeptBack = 64 * 1024;

// Hands o's kept-back bytes to the host; a failure is kept in kept_error.
void HandOver(int fd, OpenFile& o) {
  if (o.kept.empty()) return;
  const size_t n = o.kept.size();
  const size_t done = WriteAt(fd, o.kept.data(), n, o.kept_offset);
  if (done != n && o.kept_error == 0)
    o.kept_error = DosErrorForErrno(errno, HostOp::Write);
  o.kept.clear();
  keeping.erase(std::find(keeping.begin(), keeping.end(), fd));
}

// Hands over what other handles keep back of the file with this identity;
// true when there was something.
bool HandOverKeptOf(dev_t dev, ino_t ino, const OpenFile* except) {
  bool any = false;
  for (size_t i = 0; i < keeping.size();) {
    const int fd = keeping[i];
    OpenFile& k = files[static_cast<size_t>(fd)];
    if (&k != except && k.dev == dev && k.ino == ino) {
      HandOver(fd, k);  // leaves keeping
      any = true;
    } else {
      ++i;
    }
  }
  return any;
}

void HandOverAll() {
  while (!keeping.empty()) {
    const int fd = keeping.back();
    HandOver(fd, files[static_cast<size_t>(fd)]);
  }
}

// The end of the block holding byte end - 1, kept within the file size
// limit: no room held is a promise against that limit.
int64_t HeldEnd(const OpenFile& o, int64_t end) {
  int64_t to = (end + o.block - 1) / o.block * o.block;
  rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      static_cast<uint64_t>(to) > limit.rlim_cur)
    to = static_cast<uint64_t>(end) <= limit.rlim_cur ? static_cast<int64_t>(limit.rlim_cur) : 0;
  return to;
}

// Reserves host room for bytes up to `end`; false when the host cannot or
// will not, and the write is to go straight through. Where the host writes
// in place, a write that goes through holds its block for those after it.
bool Reserve(int fd, OpenFile& o, int64_t from, int64_t end) {
  if (end <= o.reserved_end) return true;
  if (o.no_reserve || FileSystemOf(fd, o.dev).writes_in_place) return false;
  const int64_t to = HeldEnd(o, end);
  from = std::max(from, o.reserved_end);
  if (to < end) return false;
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, from, to - from) != 0) {
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV)
      o.no_reserve = true;
    return false;
  }
  o.reserved_end = to;
  return true;
}

// Keeps back n bytes written at o.pos when they extend the file at its
// end; false when they are to be written now.
bool KeepBack(int fd, OpenFile& o, const void* data, size_t n) {
  if (o.text || n == 0 || o.kept_error != 0) return false;
  if (o.kept.empty()) {
    if (o.size_generation != write_generation || o.pos != o.size) return false;
  } else if (o.pos != o.kept_offset + static_cast<int64_t>(o.kept.size())) {
    return false;
  }
  if (o.kept.size() + n > kMaxKeptBack) return false;
  if (!Reserve(fd, o, o.pos, o.pos + static_cast<int64_t>(n))) return false;
  if (o.kept.empty()) {
    o.kept_offset = o.pos;
    keeping.push_back(fd);
  }
  o.kept.append(static_cast<const char*>(data), n);
  return true;
}

// Before o is read through: its own kept-back bytes, and those other
// handles keep of its file, go to the host.
void HandOverBeforeRead(int fd, OpenFile& o) {
  if (keeping.empty()) return;
  HandOver(fd, o);
  HandOverKeptOf(o.dev, o.ino, &o);
}

// The file's size in bytes, or -1 with errno.
int64_t CurrentSize(int fd, OpenFile& o) {
  if (o.size_generation != write_generation) {
    HandOverKeptOf(o.dev, o.ino, &o);
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    // Another handle may have cut the file short, and its blocks with it.
    o.reserved_end = 0;
    o.size = std::max<int64_t>(st.st_size, o.kept_offset + static_cast<int64_t>(o.kept.size()));
    o.size_generation = write_generation;
  }
  return o.size;
}

// Writes out pending text; 0 or the DOS error. The bytes are gone either way.
int16_t FlushText(int fd, OpenFile& o) {
  if (o.buffer.empty()) return 0;
  if (const int16_t refusal = WriteRefusal(o)) {
    o.buffer.clear();
    return refusal;
  }
  const size_t done = WriteAt(fd, o.buffer.data(), o.buffer.size(), o.pos);
  const int err = errno;
  const size_t total = o.buffer.size();
  o.pos += static_cast<int64_t>(done);
  NoteWrite(o, o.pos);
  o.buffer.clear();
  return done == total ? 0 : DosErrorForErrno(err, HostOp::Write);
}

// Closes descriptor fd and frees its slot; 0 or the DOS error of the last
// flush.
int16_t CloseSlot(int fd) {
  OpenFile& o = files[static_cast<size_t>(fd)];
  HandOver(fd, o);
  int16_t code = o.kept_error;
  if (o.text && o.can_write) code = FlushText(fd, o);
  // The close of a file only read tells nothing: the threads that prepare
  // found files do it.
  const bool handed = !o.can_write && PrepareClose(fd);
  if (!handed && close(fd) != 0 && code == 0 && o.can_write && errno != EINTR)
    code = DosErrorForErrno(errno, HostOp::Write);
  Clear(o);
  return code;
}

void Forget(DosFile& f) {
  f.is_open = false;
  f.fd = -1;
}

enum class Kind { Read, Write, ReadWrite, Create, Append };

bool Writes(Kind k) { return k != Kind::Read; }

// Opens f's file in the given way; false after a failure was recorded.
bool OpenAs(DosFile& f, Io io, const char* op, Kind kind, bool text,
            uint16_t record_size) {
  if (Lookup(f)) {
    // Opening an open file closes it first, as DOS programs expect.
    CloseSlot(f.fd);
    Forget(f);
  }
  if (record_size == 0) {
    Fail(io, dos_error::kAccessDenied, op, f.name, f.host_path);
    return false;
  }
  Forget(f);
  // Kept between calls for their capacity.
  static std::string dos_path, host_path, parent_dir, created_name;
  Resolved* resolved = nullptr;
  char drive = 0;
  int fd = -1;
  bool host_read_only = false;
  bool created = false;
  bool known = false;
  bool exact = false;
  FoundFile found;

  if (f.program_file) {
    // The program's own file is only ever read.
    if (kind != Kind::Read && kind != Kind::ReadWrite) {
      Fail(io, dos_error::kAccessDenied, op, f.name, f.host_path);
      return false;
    }
    kind = Kind::Read;
    dos_path = f.name;
    host_path = f.host_path;
    fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Fail(io, DosErrorForErrno(errno, HostOp::Lookup), op, dos_path, host_path);
      return false;
    }
  } else {
    if (f.name.empty()) {
      Fail(io, dos_error::kFileNotFound, op, f.name, "");
      return false;
    }
    for (int attempt = 0;; ++attempt) {
      Resolved& r = ResolvePath(f.name);
      dos_path = r.dos_path;
      host_path = r.host_path;
      drive = r.drive;
      auto fail = [&](int16_t code) {
        f.host_path = host_path;
        Fail(io, code, op, dos_path, host_path);
        return false;
      };
      if (r.error != 0) return fail(r.error);
      if (r.is_root) return fail(dos_error::kAccessDenied);
      if (r.name_invalid)
        return fail(kind == Kind::Create ? dos_error::kPathNotFound
                                         : dos_error::kFileNotFound);
      if (!r.entry && kind != Kind::Create) return fail(dos_error::kFileNotFound);
      if (r.entry && r.entry->is_dir) return fail(dos_error::kAccessDenied);
      const Drive* d = DriveFor(drive);
      const bool protected_drive = d && d->write_protected;
      resolved = &r;
      if (r.parent) parent_dir = r.parent->host_path; else parent_dir.clear();
      const bool trusted = r.trusted;
      const bool existed = r.entry != nullptr;
      // A file a search has just returned is known to be a regular file of
      // that size, and may be open already: reading it needs no second look.
      if (kind == Kind::Read) {
        known = TakeFound(r.parent.get(), r.entry, found);
        if (known && found.fd >= 0) {
          fd = found.fd;
          break;
        }
      } else {
        ForgetFound();
      }

      if (kind == Kind::Create) {
        if (existed) {
          PrepareDrop();  // its size and attributes change
          // Truncating must not happen to a read-only file.
          struct stat st;
          const bool seen = StatEntry(*r.parent, *r.entry, st) == 0;
          if (seen && !(st.st_mode & S_IWUSR)) return fail(dos_error::kAccessDenied);
          // What other handles keep back goes first, as it was written first.
          if (seen) HandOverKeptOf(st.st_dev, st.st_ino, nullptr);
          else HandOverAll();
        }
        if (protected_drive) return fail(dos_error::kWriteProtected);
      }
      int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
      switch (kind) {
        case Kind::Read: flags |= O_RDONLY; break;
        case Kind::Write: flags |= O_WRONLY; break;
        case Kind::ReadWrite: flags |= O_RDWR; break;
        case Kind::Append: flags |= O_WRONLY; break;
        case Kind::Create: flags |= (text ? O_WRONLY : O_RDWR) | O_CREAT | O_TRUNC; break;
      }
      // Opening for writing on a write-protected drive succeeds: the
      // protection is checked at every write, so that a diskette freed
      // meanwhile takes writes again. A host file system mounted read-only
      // is treated like a write-protected medium.
      auto open_it = [&](int how) {
        return existed ? OpenEntry(*r.parent, *r.entry, how)
                       : OpenInFolder(*r.parent, r.final_name, how, 0666);
      };
      // A new name: whether the folder's listing can simply take it.
      if (kind == Kind::Create && !existed) exact = ListingIsExact(*r.parent);
      fd = open_it(flags);
      if (fd < 0 && (errno == EMFILE || errno == ENFILE) && ReleaseDirDescriptors())
        fd = open_it(flags);
      if (fd < 0 && errno == EROFS && kind != Kind::Create) {
        fd = open_it((flags & ~(O_WRONLY | O_RDWR)) | O_RDONLY);
        host_read_only = fd >= 0;
      }
      if (fd < 0) {
        const int err = errno;
        known = false;
        // The cache may have named a file that has gone: once more afresh.
        if (attempt == 0 && (err == ENOENT || err == ENOTDIR) && (existed || trusted)) {
          ClearDirCache();
          continue;
        }
        return fail(DosErrorForErrno(err, kind == Kind::Create ? HostOp::Create
                                                               : HostOp::Lookup));
      }
      created = kind == Kind::Create && !existed;
      if (created) created_name.assign(r.final_name);
      if (kind == Kind::Create && existed) {
        // A created file starts with the archive attribute alone.
        fremovexattr(fd, "user.DOSATTRIB");
      }
      break;
    }
  }

  struct stat st;
  if (known && fd == found.fd) {
    // Opened by the search: what it saw holds.
    st.st_mode = S_IFREG;
    st.st_size = static_cast<off_t>(found.size);
    st.st_dev = found.dev;
    st.st_ino = found.ino;
  } else if (fstat(fd, &st) != 0) {
    st.st_mode = 0;
  }
  // A folder or a device is no file; a read-only file opens for reading
  // only.
  if (!S_ISREG(st.st_mode) ||
      (Writes(kind) && kind != Kind::Create && !(st.st_mode & S_IWUSR))) {
    close(fd);
    f.host_path = host_path;
    Fail(io, dos_error::kAccessDenied, op, dos_path, host_path);
    return false;
  }
  // Created: the listing of its folder changes. The resolution's hold on
  // the listing goes first, so that it can be changed in place.
  if (created && drive) {
    resolved->parent.reset();
    NoteOwnChange(drive, parent_dir, created_name, false, exact);
  }
  if (kind == Kind::Create) ++write_generation;

  if (static_cast<size_t>(fd) >= files.size()) files.resize(static_cast<size_t>(fd) + 1);
  OpenFile& o = files[static_cast<size_t>(fd)];
  Clear(o);
  o.used = true;
  o.text = text;
  o.can_read = kind == Kind::Read || (!text && (kind == Kind::ReadWrite || kind == Kind::Create));
  o.can_write = kind != Kind::Read;
  o.host_read_only = host_read_only;
  o.drive = drive;
  o.record_size = text ? 1 : record_size;
  o.size = st.st_size;
  o.size_generation = write_generation;
  o.pos = kind == Kind::Append ? st.st_size : 0;
  o.dev = st.st_dev;
  o.ino = st.st_ino;
  if (!(known && fd == found.fd) && st.st_blksize > 0) o.block = st.st_blksize;
  // Through this handle, the file shows what other handles wrote.
  if (HandOverKeptOf(o.dev, o.ino, &o) && fstat(fd, &st) == 0) {
    o.size = st.st_size;
    o.pos = kind == Kind::Append ? st.st_size : 0;
  }
  o.dos_path = dos_path;
  o.host_path = host_path;

  f.fd = fd;
  f.is_open = true;
  f.is_text = text;
  f.writable = o.can_write;
  f.record_size = static_cast<uint16_t>(o.record_size);
  f.drive = drive;
  f.host_path = host_path;
  return true;
}

OpenFile* UseRecords(DosFile& f, Io io, const char* op) {
  OpenFile* o = Use(f, io, op);
  if (o && o->text) {
    Fail(io, dos_error::kFileNotOpen, op, o->dos_path, o->host_path);
    return nullptr;
  }
  return o;
}

int32_t Records(int64_t bytes, uint32_t record_size) {
  const int64_t n = bytes / record_size;
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

void WriteBytes(DosFile& f, const void* data, size_t n, Io io, const char* op) {
  OpenFile* o = UseRecords(f, io, op);
  if (!o) return;
  if (const int16_t refusal = WriteRefusal(*o)) {
    Fail(io, refusal, op, o->dos_path, o->host_path);
    return;
  }
  if (KeepBack(f.fd, *o, data, n)) {
    NoteWrite(*o, o->pos + static_cast<int64_t>(n));
    o->pos += static_cast<int64_t>(n);
    return;
  }
  HandOver(f.fd, *o);
  if (o->kept_error != 0) {
    const int16_t code = o->kept_error;
    o->kept_error = 0;
    Fail(io, code, op, o->dos_path, o->host_path);
    return;
  }
  const size_t done = WriteAt(f.fd, data, n, o->pos);
  const int err = errno;
  if (done == n && !o->text && FileSystemOf(f.fd, o->dev).writes_in_place)
    o->reserved_end = HeldEnd(*o, o->pos + static_cast<int64_t>(n));
  // Whole records count; a record written in part is written again by a
  // retry.
  const int64_t kept = static_cast<int64_t>(done - done % o->record_size);
  if (done > 0) NoteWrite(*o, o->pos + static_cast<int64_t>(done));
  o->pos += kept;
  if (done != n) Fail(io, DosErrorForErrno(err, HostOp::Write), op, o->dos_path, o->host_path);
}

// Text input: makes sure bytes are waiting in the buffer. False at the end
// or after a failure (code set).
bool FillText(int fd, OpenFile& o, int16_t& code) {
  if (o.buffer_index < o.buffer.size()) return true;
  HandOverBeforeRead(fd, o);
  o.buffer.resize(kTextBuffer);
  o.buffer_index = 0;
  const ssize_t got = ReadAt(fd, o, o.buffer.data(), kTextBuffer, o.pos);
  if (got < 0) {
    code = DosErrorForErrno(errno, HostOp::Read);
    o.buffer.clear();
    return false;
  }
  o.buffer.resize(static_cast<size_t>(got));
  o.pos += got;
  return got > 0;
}

OpenFile* UseText(DosFile& f, Io io, const char* op, bool output) {
  OpenFile* o = Use(f, io, op);
  if (!o) return nullptr;
  if (!o->text || (output ? !o->can_write : !o->can_read)) {
    // 104: not open for input, 105: not open for output.
    Fail(io, output ? 105 : 104, op, o->dos_path, o->host_path);
    return nullptr;
  }
  return o;
}

void PutText(DosFile& f, std::string_view text, bool line_end, Io io,
             const char* op) {
  OpenFile* o = UseText(f, io, op, true);
  if (!o) return;
  if (const int16_t refusal = WriteRefusal(*o)) {
    Fail(io, refusal, op, o->dos_path, o->host_path);
    return;
  }
  o->buffer.append(text);
  if (line_end) o->buffer.append("\r\n");
  if (o->buffer.size() >= kTextBuffer)
    if (const int16_t code = FlushText(f.fd, *o))
      Fail(io, code, op, o->dos_path, o->host_path);
}

}  // namespace

void ResetFiles() { file_mode = 2; }

}  // namespace dosfs

using namespace dosfs;

void SetFileMode(uint8_t mode) { file_mode = mode; }
uint8_t FileMode() { return file_mode; }

void Assign(DosFile& f, std::string_view name) {
  f.name.assign(name);
  f.host_path.clear();
  f.program_file = false;
}

void AssignProgramFile(DosFile& f) {
  f.name = ParamStr(0);
  f.host_path = f.name;
  f.program_file = true;
}

void Reset(DosFile& f, uint16_t record_size, Io io) {
  if (Blocked(io)) return;
  Kind kind = Kind::ReadWrite;
  switch (file_mode & 3) {
    case 0: kind = Kind::Read; break;
    case 1: kind = Kind::Write; break;
    default: kind = Kind::ReadWrite; break;
  }
  OpenAs(f, io, "Reset", kind, false, record_size);
}

void Rewrite(DosFile& f, uint16_t record_size, Io io) {
  if (Blocked(io)) return;
  OpenAs(f, io, "Rewrite", Kind::Create, false, record_size);
}

void Close(DosFile& f, Io io) {
  if (Blocked(io)) return;
  OpenFile* o = Lookup(f);
  if (!o) {
    Fail(io, dos_error::kFileNotOpen, "Close", f.name, f.host_path);
    return;
  }
  // Kept for a report after the slot is gone; static for their capacity.
  static std::string dos_path, host_path;
  dos_path = o->dos_path;
  host_path = o->host_path;
  const int16_t code = CloseSlot(f.fd);
  Forget(f);
  if (code != 0) Fail(io, code, "Close", dos_path, host_path);
}

void Seek(DosFile& f, int32_t record, Io io) {
  if (Blocked(io)) return;
  OpenFile* o = UseRecords(f, io, "Seek");
  if (!o) return;
  if (record < 0) {
    Fail(io, dos_error::kAccessDenied, "Seek", o->dos_path, o->host_path);
    return;
  }
  o->pos = static_cast<int64_t>(record) * o->record_size;
}

int32_t FilePos(DosFile& f, Io io) {
  if (Blocked(io)) return 0;
  OpenFile* o = UseRecords(f, io, "FilePos");
  return o ? Records(o->pos, o->record_size) : 0;
}

int32_t FileSize(DosFile& f, Io io) {
  if (Blocked(io)) return 0;
  OpenFile* o = UseRecords(f, io, "FileSize");
  if (!o) return 0;
  const int64_t size = CurrentSize(f.fd, *o);
  if (size < 0) {
    Fail(io, DosErrorForErrno(errno, HostOp::Read), "FileSize", o->dos_path,
         o->host_path);
    return 0;
  }
  return Records(size, o->record_size);
}

bool Eof(DosFile& f, Io io) {
  if (Blocked(io)) return true;
  OpenFile* o = Use(f, io, "Eof");
  if (!o) return true;
  if (o->text) {
    if (!o->can_read) {
      Fail(io, 104, "Eof", o->dos_path, o->host_path);
      return true;
    }
    int16_t code = 0;
    if (FillText(f.fd, *o, code)) return false;
    if (code) Fail(io, code, "Eof", o->dos_path, o->host_path);
    return true;
  }
  const int64_t size = CurrentSize(f.fd, *o);
  if (size < 0) {
    Fail(io, DosErrorForErrno(errno, HostOp::Read), "Eof", o->dos_path,
         o->host_path);
    return true;
  }
  return Records(o->pos, o->record_size) >= Records(size, o->record_size);
}

void BlockRead(DosFile& f, void* buffer, uint16_t count, uint16_t* delivered,
               Io io) {
  if (delivered) *delivered = 0;
  if (Blocked(io)) return;
  OpenFile* o = UseRecords(f, io, "BlockRead");
  if (!o) return;
  if (!o->can_read) {
    Fail(io, dos_error::kAccessDenied, "BlockRead", o->dos_path, o->host_path);
    return;
  }
  HandOverBeforeRead(f.fd, *o);
  const size_t want = static_cast<size_t>(count) * o->record_size;
  const ssize_t got = ReadAt(f.fd, *o, buffer, want, o->pos);
  if (got < 0) {
    Fail(io, DosErrorForErrno(errno, HostOp::Read), "BlockRead", o->dos_path,
         o->host_path);
    return;
  }
  const size_t records = static_cast<size_t>(got) / o->record_size;
  o->pos += static_cast<int64_t>(records * o->record_size);
  if (delivered) {
    *delivered = static_cast<uint16_t>(records);
  } else if (records < count) {
    Fail(io, dos_error::kReadPastEnd, "BlockRead", o->dos_path, o->host_path);
  }
}

void BlockWrite(DosFile& f, const void* buffer, uint16_t count, Io io) {
  if (Blocked(io)) return;
  const OpenFile* o = Lookup(f);
  const size_t n = static_cast<size_t>(count) * (o ? o->record_size : 1);
  WriteBytes(f, buffer, n, io, "BlockWrite");
}

void ReadRecord(DosFile& f, void* record, Io io) {
  if (Blocked(io)) return;
  OpenFile* o = UseRecords(f, io, "Read");
  if (!o) return;
  if (!o->can_read) {
    Fail(io, dos_error::kAccessDenied, "Read", o->dos_path, o->host_path);
    return;
  }
  const int64_t rs = o->record_size;
  const bool covered =
      o->buffer_generation == write_generation && o->pos >= o->buffer_offset &&
      o->pos + rs <= o->buffer_offset + static_cast<int64_t>(o->buffer.size());
  if (!covered) {
    HandOverBeforeRead(f.fd, *o);
    const size_t chunk = std::max<size_t>(kReadAhead, static_cast<size_t>(rs));
    o->buffer.resize(chunk);
    const ssize_t got = ReadAt(f.fd, *o, o->buffer.data(), chunk, o->pos);
    if (got < 0) {
      const int err = errno;
      o->buffer.clear();
      o->buffer_generation = 0;
      Fail(io, DosErrorForErrno(err, HostOp::Read), "Read", o->dos_path,
           o->host_path);
      return;
    }
    o->buffer.resize(static_cast<size_t>(got));
    o->buffer_offset = o->pos;
    o->buffer_generation = write_generation;
    if (got < rs) {
      // At the end: the caller's record stays as it was.
      Fail(io, dos_error::kReadPastEnd, "Read", o->dos_path, o->host_path);
      return;
    }
  }
  std::memcpy(record, o->buffer.data() + (o->pos - o->buffer_offset),
              static_cast<size_t>(rs));
  o->pos += rs;
}

void WriteRecord(DosFile& f, const void* record, Io io) {
  if (Blocked(io)) return;
  const OpenFile* o = Lookup(f);
  WriteBytes(f, record, o ? o->record_size : 1, io, "Write");
}

void ResetText(DosFile& f, Io io) {
  if (Blocked(io)) return;
  OpenAs(f, io, "Reset", Kind::Read, true, 1);
}

void RewriteText(DosFile& f, Io io) {
  if (Blocked(io)) return;
  OpenAs(f, io, "Rewrite", Kind::Create, true, 1);
}

void AppendText(DosFile& f, Io io) {
  if (Blocked(io)) return;
  OpenAs(f, io, "Append", Kind::Append, true, 1);
}

std::string ReadTextLine(DosFile& f, Io io) {
  if (Blocked(io)) return std::string();
  OpenFile* o = UseText(f, io, "ReadLn", false);
  if (!o) return std::string();
  std::string line;
  int16_t code = 0;
  while (FillText(f.fd, *o, code)) {
    const char* start = o->buffer.data() + o->buffer_index;
    const size_t left = o->buffer.size() - o->buffer_index;
    const void* lf = std::memchr(start, '\n', left);
    if (lf) {
      const size_t n = static_cast<size_t>(static_cast<const char*>(lf) - start);
      line.append(start, n);
      o->buffer_index += n + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    line.append(start, left);
    o->buffer_index = o->buffer.size();
  }
  if (code) Fail(io, code, "ReadLn", o->dos_path, o->host_path);
  return line;
}

void WriteText(DosFile& f, std::string_view text, Io io) {
  if (Blocked(io)) return;
  PutText(f, text, false, io, "Write");
}

void WriteTextLine(DosFile& f, std::string_view text, Io io) {
  if (Blocked(io)) return;
  PutText(f, text, true, io, "WriteLn");
}

void Erase(DosFile& f, Io io) {
  if (Blocked(io)) return;
  if (f.program_file) {
    Fail(io, dos_error::kAccessDenied, "Erase", f.name, f.host_path);
    return;
  }
  Resolved& r = ResolvePath(f.name);
  f.host_path = r.host_path;
  auto fail = [&](int16_t code) { Fail(io, code, "Erase", r.dos_path, r.host_path); };
  if (r.error != 0) return fail(r.error);
  if (r.is_root) return fail(dos_error::kAccessDenied);
  if (r.name_invalid || !r.entry) return fail(dos_error::kFileNotFound);
  if (r.entry->is_dir) return fail(dos_error::kAccessDenied);
  struct stat st;
  if (const int err = StatEntry(*r.parent, *r.entry, st))
    return fail(DosErrorForErrno(err, HostOp::Lookup));
  if (!(st.st_mode & S_IWUSR)) return fail(dos_error::kAccessDenied);
  const Drive* d = DriveFor(r.drive);
  if (d && d->write_protected) return fail(dos_error::kWriteProtected);
  ForgetFound();
  PrepareDrop();
  // The entry goes, not what a link points to.
  const DirListing& parent = *r.parent;
  const bool exact = ListingIsExact(parent);
  const int gone =
      parent.fd >= 0
          ? unlinkat(parent.fd, r.entry->host_name.c_str(), 0)
          : unlink((parent.host_path + "/" + r.entry->host_name).c_str());
  if (gone != 0) return fail(DosErrorForErrno(errno, HostOp::Erase));
  static std::string dir, name;
  dir = parent.host_path;
  name = r.entry->host_name;
  const char drive = r.drive;
  r.parent.reset();  // so that the listing can be changed in place
  r.entry = nullptr;
  NoteOwnChange(drive, dir, name, true, exact);
}

void SetFAttr(DosFile& f, uint8_t attr, Io io) {
  if (Blocked(io)) return;
  if (f.program_file) {
    Fail(io, dos_error::kAccessDenied, "SetFAttr", f.name, f.host_path);
    return;
  }
  Resolved& r = ResolvePath(f.name);
  f.host_path = r.host_path;
  auto fail = [&](int16_t code) {
    Fail(io, code, "SetFAttr", r.dos_path, r.host_path);
  };
  if (r.error != 0) return fail(r.error);
  if (r.is_root) return fail(dos_error::kAccessDenied);
  if (r.name_invalid || !r.entry) return fail(dos_error::kFileNotFound);
  // DOS sets neither the folder nor the volume bit this way.
  if (attr & (kAttrVolume | kAttrDirectory)) return fail(dos_error::kAccessDenied);
  const Drive* d = DriveFor(r.drive);
  if (d && d->write_protected) return fail(dos_error::kWriteProtected);
  ForgetFound();
  PrepareDrop();
  if (const int err = WriteAttributes(r.host_path.c_str(), attr))
    return fail(DosErrorForErrno(err, HostOp::Attr));
}

void Rename(DosFile& f, std::string_view new_name, Io io) {
  constexpr int16_t kNotSameDevice = 17;
  if (Blocked(io)) return;
  if (f.program_file || Lookup(f)) {
    Fail(io, dos_error::kAccessDenied, "Rename", f.name, f.host_path);
    return;
  }
  // The first resolution is copied out: the second reuses its buffer.
  std::shared_ptr<const DirListing> from_dir;
  std::string from_name, from_dos;
  char from_drive = 0;
  {
    Resolved& r = ResolvePath(f.name);
    f.host_path = r.host_path;
    auto fail = [&](int16_t code) { Fail(io, code, "Rename", r.dos_path, r.host_path); };
    if (r.error != 0) return fail(r.error);
    if (r.is_root) return fail(dos_error::kAccessDenied);
    if (r.name_invalid || !r.entry) return fail(dos_error::kFileNotFound);
    if (r.entry->is_dir) return fail(dos_error::kAccessDenied);
    from_dir = r.parent;
    from_name = r.entry->host_name;
    from_dos = r.dos_path;
    from_drive = r.drive;
  }
  Resolved& r = ResolvePath(new_name);
  auto fail = [&](int16_t code) { Fail(io, code, "Rename", r.dos_path, r.host_path); };
  if (r.error != 0) return fail(r.error);
  if (r.drive != from_drive) return fail(kNotSameDevice);
  if (r.is_root || r.entry) return fail(dos_error::kAccessDenied);
  if (r.name_invalid) return fail(dos_error::kPathNotFound);
  const Drive* d = DriveFor(r.drive);
  if (d && d->write_protected) return fail(dos_error::kWriteProtected);
  ForgetFound();
  PrepareDrop();
  const std::string to_name(r.final_name);
  const std::string to_dir = r.parent->host_path;
  const int from_fd = from_dir->fd >= 0 ? from_dir->fd : AT_FDCWD;
  const std::string from_at =
      from_dir->fd >= 0 ? from_name : from_dir->host_path + "/" + from_name;
  const int to_fd = r.parent->fd >= 0 ? r.parent->fd : AT_FDCWD;
  const std::string to_at = r.parent->fd >= 0 ? to_name : to_dir + "/" + to_name;
  // The new name is never put over an entry that appeared meanwhile.
  int moved = renameat2(from_fd, from_at.c_str(), to_fd, to_at.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && errno == EINVAL) {
    // A file system without the no-replace form: look first.
    struct stat st;
    if (fstatat(to_fd, to_at.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) errno = EEXIST;
    else moved = renameat(from_fd, from_at.c_str(), to_fd, to_at.c_str());
  }
  if (moved != 0) {
    const int err = errno;
    return fail(err == EEXIST ? dos_error::kAccessDenied
                              : DosErrorForErrno(err, HostOp::Create));
  }
  const std::string from_host_dir = from_dir->host_path;
  from_dir.reset();
  r.parent.reset();
  r.entry = nullptr;
  InvalidateDir(from_drive, from_host_dir);
  InvalidateDir(from_drive, to_dir);
  f.name.assign(new_name);
  f.host_path = to_dir + "/" + to_name;
}

uint8_t GetFAttr(DosFile& f, Io io) {
  if (Blocked(io)) return 0;
  uint8_t attr = 0;
  int64_t size = 0;
  if (f.program_file) {
    if (const int err = ReadAttributes(f.host_path.c_str(), attr, size)) {
      Fail(io, DosErrorForErrno(err, HostOp::Lookup), "GetFAttr", f.name, f.host_path);
      return 0;
    }
    return attr;
  }
  Resolved& r = ResolvePath(f.name);
  f.host_path = r.host_path;
  if (r.error != 0) {
    Fail(io, r.error, "GetFAttr", r.dos_path, r.host_path);
    return 0;
  }
  if (r.is_root) return kAttrDirectory;
  if (r.name_invalid || !r.entry) {
    Fail(io, dos_error::kFileNotFound, "GetFAttr", r.dos_path, r.host_path);
    return 0;
  }
  if (const int err = ReadEntryAttributes(*r.parent, *r.entry, attr, size)) {
    Fail(io, DosErrorForErrno(err, HostOp::Lookup), "GetFAttr", r.dos_path,
         r.host_path);
    return 0;
  }
  return attr;
}

void CloseAllFiles() {
  PrepareDrop();
  for (size_t fd = 0; fd < files.size(); ++fd)
    if (files[fd].used) CloseSlot(static_cast<int>(fd));
}
