// Inside the DOS file layer: drives, the directory cache with its 8.3
// names, path resolution, attributes, and the pending I/O result. Only the
// layer's own files and its tests include this header.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"

namespace dosfs {

// ---- DOS codes for host failures -----------------------------------------

// What the layer was doing when the host refused; the same errno can mean a
// different DOS code for a read and for a write.
enum class HostOp {
  Lookup,  // stat, open for reading
  Dir,     // listing or entering a directory
  Read,
  Create,  // create or truncate
  Write,
  Erase,
  Attr,    // attribute change
};
int16_t DosErrorForErrno(int err, HostOp op);

// ---- 8.3 names ------------------------------------------------------------

// True for a name (already upper-cased) that DOS accepts as it stands: one
// to eight characters, optionally a dot and one to three more, none of them
// a blank, a control character, a byte above 126 or one of "*+,./:;<=>?[\]|.
bool IsValidShortName(std::string_view name);
// The DOS names of one folder's entries. host_names must be sorted (byte
// order); the result is in the same order. Names valid as 8.3 once
// upper-cased keep that form (on a case clash only the first does); the
// others get aliases NAME~N.EXT.
std::vector<std::string> MakeDosNames(const std::vector<std::string>& host_names);
// ASCII upper case; bytes above 127 stay.
void UpperAscii(std::string& text);

// ---- the directory cache --------------------------------------------------

struct DirEntry {
  std::string host_name;
  std::string dos_name;
  // For a symbolic link: the real path of its target, inside the drive.
  std::string target;
  bool is_dir = false;
};

struct DirListing {
  std::string host_path;  // the folder, no trailing '/'
  // The folder's identity and change times when it was read.
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{}, ctime{};
  // Read so soon after the folder's last change that a change in the same
  // clock tick would leave the stamp as it is: not trusted for a listing or
  // a miss.
  bool racy = false;
  bool stale = false;  // the layer itself changed the folder
  int64_t checked_ns = 0;  // monotonic time of the last read or stamp check
  std::vector<DirEntry> entries;  // ascending DOS names
};

// How far a cached listing is trusted: Trust takes it as it is, Check
// compares the folder's stamp first (one stat) unless that was done a
// moment ago, Fresh always compares and also reads a racy listing again. A
// listing the layer changed itself is always read again. A name missing
// from a listing that was not just checked is looked for afresh.
enum class Validate { Trust, Check, Fresh };
// The listing of a host folder of drive `drive`, or nullptr with err set.
std::shared_ptr<const DirListing> GetListing(char drive, std::string_view host_dir,
                                             Validate validate, int& err);
// The entry named `name` (DOS name or host name, any case) in a folder.
// A miss in a listing that was not just checked is confirmed by a fresh
// read. nullptr when missing (err 0) or when the folder failed (err set).
const DirEntry* FindEntry(char drive, std::string_view host_dir,
                          std::string_view name, Validate validate,
                          std::shared_ptr<const DirListing>& listing, int& err);
// Marks a folder's listing for a new read (after a create or an erase).
void InvalidateDir(char drive, std::string_view host_dir);
void ClearDirCache();

// ---- drives and paths -----------------------------------------------------

struct Drive {
  bool configured = false;
  bool inserted = true;
  bool write_protected = false;
  std::string folder;  // as configured
  std::string root;    // its real path; empty while it cannot be found
  std::string cwd;     // DOS names below the root joined by '\', no leading '\'
};
Drive* DriveFor(char letter);  // nullptr when the letter names no drive
char CurrentDrive();

// The outcome of resolving a DOS path.
struct Resolved {
  int16_t error = 0;  // 0, or 3, 5, 15, 152 (the folder path failed)
  char drive = 0;
  bool is_root = false;           // the path names the drive's root
  bool name_invalid = false;      // the last part cannot be a DOS name
  std::shared_ptr<const DirListing> parent;  // folder of the last part
  const DirEntry* entry = nullptr;  // the last part; nullptr when missing
  std::string_view final_name;      // the last part as the path spells it
  std::string host_path;  // entry's host path (or the one to create)
  std::string dos_path;   // drive, ':' and the canonical DOS names below
  // A listing trusted without a check took part: a host failure on the
  // result is worth one more resolution after ClearDirCache.
  bool trusted = false;
};
// Resolves path for use. The result lives in a buffer of the layer that the
// next call reuses.
Resolved& ResolvePath(std::string_view path);
// Splits a search pattern into its folder (resolved, which must exist) and
// the name part after the last separator.
Resolved& ResolveFolder(std::string_view path);

// ---- attributes -----------------------------------------------------------

// Reads the DOS attributes and size of a host entry (following a link
// inside the drive). Returns 0 or the errno.
int ReadAttributes(const char* host_path, uint8_t& attr, int64_t& size);
// Writes the attributes (read-only as the owner write bit, hidden, system
// and archive in user.DOSATTRIB). Returns 0 or the errno.
int WriteAttributes(const char* host_path, uint8_t attr);

// ---- the pending I/O result ----------------------------------------------

// True when the operation must do nothing because a result is pending
// (Io::Fetch); with Io::Check a pending result ends the program here.
bool Blocked(Io io);
// Records a failure: Io::Check ends the program with the runtime-error
// report; Io::Fetch leaves the code pending.
void Fail(Io io, int16_t code, const char* operation, std::string_view dos_path,
          std::string_view host_path);

// Search slots are freed by a restart of the layer.
void ResetSearches();
void ResetFiles();

}  // namespace dosfs
