// The abstract DOS drive: what the DOS runtime (file variables, searches,
// current folders, the pending I/O result) asks of a drive, whatever holds
// its files. A drive answers with DOS error codes by value (0 = success) and
// never ends the program; the runtime decides what a failure means.
//
// Paths reach a drive already split: the parts below its root as the
// program spells them, with `.` and `..` applied and no drive letter. A
// drive matches each part against its own names without regard to case
// and answers with its own DOS names (8.3, upper case).
//
// To add a kind of drive: derive from Drive (and OpenFile, Listing), and
// make MakeDrive (platform/dos/drives.cpp) build it from its configuration.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct DriveConfig;

namespace dos {

// A DOS error code: 0 success, 2 file not found, 3 path not found, 4 too
// many open files, 5 access denied, 100 read past the end, 101 disk full,
// 150 write protected, 152 drive not ready, 154 bad chain (data error),
// 157 unknown medium.
using Error = int16_t;

// A path below a drive's root, one part per folder level; empty = the root.
// A caller that takes paths apart again and again may say where the parts
// come from: `stamp` names this taking apart (unique in the run, 0 for
// none), and its first `same` parts are those of the taking apart named
// `prior`. A drive that remembers the parts of `prior` then need not
// compare those again, so that a deep path costs it no more than a short
// one.
struct Parts : std::span<const std::string> {
  using Span = std::span<const std::string>;
  uint64_t stamp = 0, prior = 0;
  size_t same = 0;

  Parts() = default;
  Parts(Span parts) : Span(parts) {}  // NOLINT: a plain span says nothing of its source
  Parts(const std::vector<std::string>& parts) : Span(parts) {}  // NOLINT: as above
  Parts(Span parts, uint64_t stamp_, uint64_t prior_, size_t same_)
      : Span(parts), stamp(stamp_), prior(prior_), same(std::min(same_, parts.size())) {}

  // The first count parts, from the same source.
  Parts first(size_t count) const { return Parts(Span::first(count), stamp, prior, same); }
};

// An open file. Offsets and counts in bytes. A file may gather writes that
// follow each other and put them on the medium later (at Close at the
// latest), provided every read, size and look at the entry shows them and
// a full medium is still reported by the write that meets it.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  virtual ~OpenFile() = default;

  // Reads up to count bytes at offset; done gets the number read (fewer at
  // the end of the file, which is no failure).
  virtual Error Read(int64_t offset, void* buffer, size_t count,
                     size_t& done) = 0;
  // Writes count bytes at offset; done gets the number written, also when
  // the write stopped early with an error (101 when the medium or the file
  // size limit is reached).
  virtual Error Write(int64_t offset, const void* buffer, size_t count,
                      size_t& done) = 0;
  virtual Error Size(int64_t& size) = 0;
  // Cuts the file (or extends it with zeros) to size bytes.
  virtual Error Truncate(int64_t size) = 0;
  // Releases the file; the object may be destroyed after it. Reports what
  // the medium reported for writes not yet on it.
  virtual Error Close() = 0;
  // Puts on the host what the file has gathered and not yet written, as at
  // Close; false with a one-line reason when the host refuses it (a host
  // error: the DOS answers were given when the writes were taken).
  virtual bool Flush(std::string& /*error*/) { return true; }
};

// What a search or a look-up reports of one entry.
struct EntryInfo {
  std::string name;  // the DOS name, upper case 8.3
  uint8_t attr = 0;  // attribute byte, 0x10 for a folder
  int64_t size = 0;  // 0 for a folder
};

// The entries of one folder as they were when it was listed, in ascending
// order of their DOS names, without `.` and `..`. The names and kinds are
// taken when the folder is listed; attributes and sizes are asked for one
// entry at a time, so that a caller that never looks at them costs nothing
// more.
class Listing {
 public:
  Listing() = default;
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  virtual ~Listing() = default;

  virtual size_t Count() const = 0;
  virtual std::string_view Name(size_t index) const = 0;
  virtual bool IsFolder(size_t index) const = 0;
  // The entry's attribute byte and size now; 2 when it has gone since the
  // folder was listed.
  virtual Error Attributes(size_t index, uint8_t& attr, int64_t& size) = 0;
  // Whether the drive has changed the folder since it was listed (or last
  // listed again); the indexes still refer to that listing until Refresh.
  virtual bool Changed() const = 0;
  // Lists the folder again when the drive has changed it since it was
  // listed (a search goes on over the folder as it now is); true when it
  // did, and the indexes then refer to the new listing.
  virtual bool Refresh() = 0;
};

enum class OpenMode { Read, ReadWrite };

class Drive {
 public:
  Drive() = default;
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;
  virtual ~Drive() = default;

  // 0 when a medium is in, else 152, which every access then gives too.
  // A medium that holds no file system the drive reads still counts as
  // ready: each access that reads it answers 157, so that changing to a
  // root (which reads nothing) works and a run still reaches the guard.
  virtual Error Ready();
  // Forgets everything read from the medium: another medium came, or the
  // medium was written from outside the drive (a disk image written through
  // the BIOS).
  virtual void MediumChanged() {}
  // Puts on the host what the drive holds back (its open files' gathered
  // writes aside); false with a one-line reason when the host refuses it.
  virtual bool Flush(std::string& /*error*/) { return true; }

  // The folder `folder`: 0 and its DOS names (one per part) in `names`, 3
  // when it is missing or is no folder.
  virtual Error FindFolder(Parts folder, std::vector<std::string>& names) = 0;
  // One entry: 0 and what it is, 2 missing, 3 its folder missing.
  virtual Error Find(Parts path, EntryInfo& info) = 0;
  // Lists a folder afresh.
  virtual Error List(Parts folder, std::unique_ptr<Listing>& listing) = 0;

  // Opens an existing file (5 for a folder; 5 for a read-only file opened
  // for writing).
  virtual Error Open(Parts path, OpenMode mode,
                     std::unique_ptr<OpenFile>& file) = 0;
  // Creates a file, or empties an existing one, open for reading and
  // writing. A new file gets the last part as spelled, unless an entry of
  // that name exists in another spelling.
  virtual Error Create(Parts path, std::unique_ptr<OpenFile>& file) = 0;
  virtual Error Erase(Parts path) = 0;
  // Renames within the drive: 2 source missing, 3 a folder missing, 5 the
  // target exists.
  virtual Error Rename(Parts from, Parts to) = 0;

  virtual Error GetAttributes(Parts path, uint8_t& attr) = 0;
  // Sets read-only, hidden, system and archive; the folder bit stays as the
  // entry is.
  virtual Error SetAttributes(Parts path, uint8_t attr) = 0;

  virtual Error MakeFolder(Parts path) = 0;
  virtual Error RemoveFolder(Parts path) = 0;
  virtual Error FreeSpace(int64_t& bytes) = 0;

  // Where the drive keeps the entry, for the runtime-error report (a host
  // path, or an image and the entry in it).
  virtual std::string Where(Parts path) const = 0;

  // Set by the machine's configuration and its drive changes. The runtime
  // refuses every create, write, erase, rename and attribute change on a
  // write-protected drive with 150 before it asks the drive; an inserted
  // medium calls MediumChanged.
  bool Inserted() const { return inserted_; }
  void SetInserted(bool inserted);
  bool WriteProtected() const { return write_protected_; }
  void SetWriteProtected(bool write_protected) {
    write_protected_ = write_protected;
  }

 private:
  bool inserted_ = true;
  bool write_protected_ = false;
};

// The drive that a configuration describes, or nullptr with a one-line
// error.
std::unique_ptr<Drive> MakeDrive(const DriveConfig& config, std::string& error);

}  // namespace dos
