// Inside the DOS runtime: DOS paths taken apart on the drives, and the
// pending I/O result. Only the layer's own
// files include this header.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "platform/dos/drive.h"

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

  // Drive, ':' and the parts, upper case: for reports.
  std::string Text() const;

  Parts All() const { return parts; }
  Parts Folder() const {
    return parts.empty() ? Parts() : Parts(parts).first(parts.size() - 1);
  }
  std::string Where() const { return drive ? drive->Where(parts) : std::string(); }
};
// 0, or 15 (no such drive), 152 (no medium), 3 (above the root). Reuses
// the storage out already has, so that a path kept for reuse costs no
// allocation.
Error SplitPath(std::string_view path, DosPath& out);

// True when the operation must do nothing because a result is pending
// (Io::Fetch); with Io::Check a pending result ends the program here.
bool Blocked(Io io);
// Records a failure: Io::Check ends the program with the runtime-error
// report; Io::Fetch leaves the code pending.
void Fail(Io io, int16_t code, const char* operation, std::string_view dos_path,
          std::string_view host_path);
void ClearPending();
// A folder drive met a host errno that is a host reason (a file or folder
// this user may not write, a host I/O error, a full host disk, ...) and
// answered code for it: the operation's Fail names that reason at the
// end of the run. Each operation starts without one.
void NoteHostCause(int err, int16_t code);

// Puts the open files' gathered writes on the host; false with a one-line
// reason when the host refuses them.
bool FlushOpenFiles(std::string& error);

// Back to the state at program start.
void ResetFiles();
void ResetSearches();

}  // namespace dos
