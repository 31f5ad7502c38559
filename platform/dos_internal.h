// Inside the DOS file layer: drives, the directory cache with its 8.3
// names, path resolution, attributes, and the pending I/O result. Only the
// layer's own files and its tests include this header.
#pragma once

#include <sys/stat.h>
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
  DirListing() = default;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  std::string host_path;  // the folder, no trailing '/'
  // The folder kept open while the listing is cached, so that its entries
  // are reached by name without walking host_path again; -1 once the
  // listing has left the cache (host paths serve then).
  int fd = -1;
  // The folder's identity and change times when it was read.
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{}, ctime{};
  // Read so soon after the folder's last change that a change in the same
  // clock tick would leave the stamp as it is: not trusted for a listing or
  // a miss.
  bool racy = false;
  bool stale = false;  // the layer itself changed the folder
  // Every DOS name is its host name upper-cased: no aliases, so that one
  // more or one less plain name changes no other entry.
  bool plain = false;
  // Monotonic time at which the layer brought the listing up to date with a
  // change of its own; 0 when it never did.
  int64_t patched_ns = 0;
  int64_t checked_ns = 0;  // monotonic time of the last read or stamp check
  mutable uint64_t last_use = 0;  // for the cache: when it was used last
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
// True when a listing still describes its folder exactly: not racy, and
// the folder's stamp unchanged (one fstat). Asked just before a change the
// layer makes itself.
bool ListingIsExact(const DirListing& l);
// The layer has just created (gone=false) or erased the file host_name in
// a folder whose listing was exact just before. The cached listing is
// changed to match when nobody else holds it and no other name can change
// with it; otherwise it is marked for a new read.
void NoteOwnChange(char drive, std::string_view host_dir,
                   std::string_view host_name, bool gone, bool was_exact);
void ClearDirCache();
// Closes the folder descriptors the cache keeps; true when there were any.
// For a host that has run out of descriptors.
bool ReleaseDirDescriptors();
// What the layer needs to know of the file system a descriptor is on,
// looked up once per device.
struct FileSystemFacts {
  // One step of its clock for change times: a change within one step of
  // the last one may leave a folder's stamp as it was.
  int64_t stamp_step_ns = 0;
  // It gives a file its blocks at the first write into them and writes
  // them in place from then on (no copy on write), so that bytes written
  // later into a block the file holds cannot run out of room.
  bool writes_in_place = false;
};
FileSystemFacts FileSystemOf(int fd, dev_t dev);
// Monotonic clock in nanoseconds.
int64_t MonotonicNs();
// How long a listing just checked, or an entry just looked at, is taken as
// it is.
constexpr int64_t kRecentNs = 2'000'000;

// Opens an entry of a listing: through the folder's descriptor when it has
// one, else by its host path (a link's real target). Returns the descriptor
// or -1 with errno.
int OpenEntry(const DirListing& l, const DirEntry& e, int flags,
              mode_t mode = 0666);
// Opens (creates) `name` in the folder of l; name holds no '/'.
int OpenInFolder(const DirListing& l, std::string_view name, int flags,
                 mode_t mode);
// stat of an entry without following a link of the folder's own (a link
// entry is judged by its real target). Returns 0 or the errno.
int StatEntry(const DirListing& l, const DirEntry& e, struct stat& st);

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
// The same for an entry of a listing, relative to the folder's descriptor;
// regular, when given, tells whether the entry is a regular file.
int ReadEntryAttributes(const DirListing& l, const DirEntry& e, uint8_t& attr,
                        int64_t& size, bool* regular = nullptr);

// The file entry a search or a name lookup returned last, with what the
// host said of it then. Opening that entry for reading straight afterwards
// takes the type and size from here instead of asking again. A search
// whose caller has been opening what it finds opens each file it returns
// at once and reads its attributes through that descriptor; the open for
// reading that follows takes the descriptor over.
struct FoundFile {
  std::shared_ptr<const DirListing> listing;
  const DirEntry* entry = nullptr;  // a regular file
  int64_t size = 0;
  int64_t found_ns = 0;
  int fd = -1;               // open for reading, or -1
  bool from_search = false;  // returned by FindFirst/FindNext with wildcards
  // The host file's identity, known when fd is open.
  dev_t dev = 0;
  ino_t ino = 0;
};
// True (and f filled, f.fd then belonging to the caller) when entry of
// listing is the one found last, a moment ago, with nothing changed by the
// layer since. Forgets it either way.
bool TakeFound(const DirListing* listing, const DirEntry* entry, FoundFile& f);
// Called by every change the layer makes to a file, and by every open that
// is not a plain read.
void ForgetFound();
// The entry found last when it belongs to listing and has the DOS name
// `name` (any case); nullptr otherwise.
const DirEntry* FoundEntryNamed(const DirListing* listing, std::string_view name);

// Writes the attributes (read-only as the owner write bit, hidden, system
// and archive in user.DOSATTRIB). Returns 0 or the errno.
int WriteAttributes(const char* host_path, uint8_t attr);

// ---- files prepared ahead -------------------------------------------------

// A search whose caller opens the files it returns has the next of them
// opened, stat'ed and their attributes read on other threads, so that the
// host calls of one file overlap the work on the one before. What those
// threads prepared is used only within kRecentNs of being read from the
// host, and a change the layer makes drops what it touches.
struct Prepared {
  int fd = -1;  // open for reading; the taker's from then on
  uint8_t attr = 0;
  int64_t size = 0;
  int64_t read_ns = 0;  // when the host was asked
  dev_t dev = 0;         // the file's identity
  ino_t ino = 0;
};
// Fills p (but read_ns) from fd, just opened for reading: its size,
// identity and DOS attributes (fstat, fgetxattr). False, with fd closed,
// when it is no regular file.
bool TakeOpenedFile(int fd, Prepared& p);
// Files are asked for in batches of this many at least (fewer at the end
// of a folder), so that a sleeping thread is woken once for each batch.
constexpr size_t kPrepareBatch = 8;
// How many more files may be asked for now. Asking for files of another
// listing than those asked for before drops those first.
size_t PrepareRoom(const std::shared_ptr<const DirListing>& listing);
// Asks for entry e of the listing given to PrepareRoom (a regular file
// reached through the folder's descriptor), after those asked for before;
// PrepareStart sets the threads to work on them.
void PrepareAsk(const DirEntry& e);
void PrepareStart();
// Changes each time the files asked for are dropped.
uint64_t PrepareEpoch();
// The prepared result of e, waiting for it if it is being prepared. Files
// asked for before e are dropped. False when e was not asked for, could
// not be opened as a regular file, or was read too long ago.
bool PrepareTake(const DirListing* listing, const DirEntry* e, Prepared& out);
// Drops every file asked for (a change by the layer, a reset).
void PrepareDrop();
// Hands the descriptor of a file that was only read to those threads to be
// closed there; false when it is to be closed now.
bool PrepareClose(int fd);
// Waits until the descriptors handed over are closed.
void PrepareSettle();
// Waits until every file asked for is prepared (for tests).
void PrepareAwaitAll();
// Notes a write through the layer to the file with this identity: if it
// was asked for before, what was prepared of it is dropped.
void PrepareDropFile(dev_t dev, ino_t ino);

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
