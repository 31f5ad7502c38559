// Inside the DOS runtime: its state (the drives by letter, the open files,
// the searches, the pending I/O result), DOS paths taken apart on the
// drives, and the start of the layer. Only the layer's own files include
// this header.
//
// The runtime is a part of the running PC. A service of dos.h reaches it
// once, through Dos(), and hands it, or the part of it that it works on,
// to everything it calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/dos/drive.h"
#include "platform/dos/names.h"
#include "platform/pc.h"

struct MachineConfig;

namespace dos {

// A DOS path taken apart: its drive and the parts below the root, with the
// drive's current folder in front of a relative path and `.` and `..`
// applied.
struct DosPath {
  char letter = 0;
  Drive* drive = nullptr;
  std::vector<std::string> parts;
  // The absolute text the parts were last taken from (no `.` or `..` in
  // it), and where each part of it ended: a path with the same folders in
  // front is taken apart from where it differs.
  std::string split;
  std::vector<uint32_t> ends;
  // This taking apart, the one before it and how many parts the two share
  // (for the drive, see Parts).
  uint64_t stamp = 0, prior = 0;
  size_t same = 0;

  // Drive, ':' and the parts, upper case: for reports.
  std::string Text() const;

  Parts All() const { return Parts(parts, stamp, prior, same); }
  Parts Folder() const { return parts.empty() ? Parts() : All().first(parts.size() - 1); }
  std::string Where() const { return drive ? drive->Where(parts) : std::string(); }
};
struct DriveSlot {
  std::unique_ptr<Drive> drive;
  // The current folder's DOS names below the root, kept apart so that a
  // relative path does not take it apart again.
  std::vector<std::string> cwd;
};

// The drives by letter and the current drive.
struct DriveTable {
  DriveSlot slots[26];
  char current = 'C';
  uint64_t splits = 0;  // paths taken apart so far: the stamp of the last

  // The slot of a letter that names a drive, else nullptr.
  DriveSlot* SlotAt(char letter);
  const DriveSlot* SlotAt(char letter) const;
  // The drive of a letter, or nullptr when the letter names none.
  Drive* DriveAt(char letter);
};

// An open file: a slot of the file table holding the drive's open file,
// the position and, for a text file, its line buffer. A freed slot keeps
// its path, buffer and closed file: the next open in it takes its path
// apart into storage it already has, and its drive may take the file up
// again instead of making one.
struct FileSlot {
  bool used = false;
  std::unique_ptr<OpenFile> file;  // closed while the slot is free
  Drive* drive = nullptr;          // nullptr: the program's own file
  bool text = false, can_read = false, can_write = false;
  uint32_t record_size = 1;
  int64_t pos = 0;     // next byte to read or write (text: of the file)
  std::string buffer;  // text: bytes read and not yet taken, or to write
  size_t taken = 0;    // text input: bytes of buffer already taken
  // Text output written out before a key wait that failed: the file's
  // result at its next write or its close, where DOS would have met it.
  Error held = 0;
  DosPath path;               // for the paths in a report
  std::string program_path;   // the program's own file
  std::string DosText() const { return drive ? path.Text() : program_path; }
  std::string Where() const { return drive ? path.Where() : program_path; }
};

struct FileTable {
  std::vector<FileSlot> slots;
  uint8_t mode = 2;  // FileMode
};

// A directory search started by FindFirst.
struct Search {
  bool used = false;
  int generation = 0;
  uint64_t last_use = 0;
  std::shared_ptr<Listing> listing;
  bool root = false;
  long next = 0;  // -2: ".", -1: "..", then the listing's entries
  size_t count = 0;  // the listing's entries, as of its last refresh
  Pattern pattern{};
  uint8_t mask = 0;
  // Decided at the start: every name matches the pattern ("*.*"), every
  // entry passes the mask.
  bool every_name = false, every_kind = false;
};

struct SearchTable {
  std::vector<Search> slots;
  // The slots in use, and the free ones below slots.size() as a heap
  // (smallest first), so that a search started among many open ones costs
  // no walk over them.
  size_t in_use = 0;
  std::vector<size_t> unused;
  DosPath folder;  // the folder of the search being started
  int generation = 0;
  uint64_t clock = 0;
};

// The pending I/O result, and the host cause a drive noted for the
// operation under way.
struct IoState {
  int16_t code = 0;
  std::string operation, dos_path, host_path;
  int cause_err = 0;
  int16_t cause_code = 0;
};

// The DOS runtime of the PC. Its members end in reverse order: the
// searches and files before the drives they use.
struct DosRuntime {
  DriveTable drives;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
  std::string program_path;
  FileTable files;
  SearchTable searches;
  IoState io;
};

// The running PC's DOS runtime: the one entry of the services.
inline DosRuntime& Dos() { return PartOf(&Pc::dos); }

// 0, or 15 (no such drive), 152 (no medium), 3 (above the root). Reuses
// the storage out already has, so that a path kept for reuse costs no
// allocation.
Error SplitPath(DriveTable& drives, std::string_view path, DosPath& out);

// A result pending: true with Io::Fetch; with Io::Check the program ends
// here. Out of line, as it is rare.
bool BlockedByPending(IoState& state, Io io);
// True when the operation must do nothing because a result is pending
// (Io::Fetch); with Io::Check a pending result ends the program here.
// Inline: every file operation asks, and mostly none is pending.
inline bool Blocked(IoState& state, Io io) {
  state.cause_err = 0;
  state.cause_code = 0;
  return state.code != 0 && BlockedByPending(state, io);
}
// Records a failure: Io::Check ends the program with the runtime-error
// report; Io::Fetch leaves the code pending.
void Fail(IoState& state, Io io, int16_t code, const char* operation,
          std::string_view dos_path, std::string_view host_path);
// A folder drive met a host errno that is a host reason (a file or folder
// this user may not write, a host I/O error, a full host disk, ...) and
// answered code for it: the operation's Fail names that reason at the
// end of the run. Each operation starts without one. A drive holds no
// link to its runtime: this reaches the running PC's.
void NoteHostCause(int err, int16_t code);

// The drives, environment, arguments and current folder of a fresh
// runtime, from the machine's configuration.
bool StartDrives(DosRuntime& rt, const MachineConfig& config,
                 const std::vector<std::string>& args, std::string& error);

// Closes every open file of the table.
void CloseFiles(FileTable& files);
// Puts the open files' gathered writes on the host; false with a one-line
// reason when the host refuses them.
bool FlushOpenFiles(FileTable& files, std::string& error);

}  // namespace dos
