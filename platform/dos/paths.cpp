// The drives by letter, their current folders, DOS paths, the environment
// and the program arguments; the start of the layer.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

#include "platform/dos/names.h"
#include "platform/dos/runtime.h"
#include "platform/host.h"

namespace dos {
namespace {

struct DriveSlot {
  std::unique_ptr<Drive> drive;
  // The current folder's DOS names below the root, kept apart so that a
  // relative path does not take it apart again.
  std::vector<std::string> cwd;
};

// What the layer knows beyond its drives' own state.
struct Machine {
  DriveSlot drives[26];
  char current = 'C';
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
  std::string program_path;
  // As started, for a reset to the start.
  MachineConfig config;
  bool started = false;
};

Machine& M() {
  static Machine machine;
  return machine;
}

DriveSlot* SlotAt(char letter) {
  const char up = UpperChar(letter);
  if (up < 'A' || up > 'Z') return nullptr;
  DriveSlot& s = M().drives[up - 'A'];
  return s.drive ? &s : nullptr;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasDrive(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

// The drive letter that path names, taken off it, or the current drive.
char TakeDrive(std::string_view& path) {
  if (!HasDrive(path)) return M().current;
  const char letter = UpperChar(path[0]);
  path.remove_prefix(2);
  return letter;
}

// Out as the folder that text starts from (the root, or the drive's current
// folder for a relative text), then the parts of text with `.` and `..`
// applied; false when `..` would climb above the root and clamp is not set.
// The parts are written over the strings out already holds, so that a
// deep path taken apart again costs no allocation.
bool AddParts(const DriveSlot* s, std::string_view text,
              std::vector<std::string>& out, bool clamp) {
  size_t n = 0;
  const auto put = [&out, &n](std::string_view part) {
    if (n < out.size()) out[n].assign(part);
    else out.emplace_back(part);
    ++n;
  };
  if (s && (text.empty() || !IsSeparator(text[0])))
    for (const std::string& part : s->cwd) put(part);
  size_t start = 0;
  bool ok = true;
  while (start <= text.size() && ok) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") put(part);
    else if (n > 0) --n;
    else ok = clamp;
  }
  out.resize(n);
  return ok;
}

std::string ReadProgramPath() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

// Drive, ":\" and the parts joined by '\'.
std::string Joined(char letter, const std::vector<std::string>& parts) {
  std::string out(1, letter);
  out += ":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  return out;
}

// The current drive and folder from [dos] cwd.
bool StartCurrentFolder(const MachineConfig& config, std::string& error) {
  std::string_view cwd = config.cwd;
  char letter = 'C';
  if (HasDrive(cwd)) {
    letter = UpperChar(cwd[0]);
  } else if (!config.drives.empty() && !SlotAt('C')) {
    letter = UpperChar(config.drives.begin()->first);
  }
  DriveSlot* s = SlotAt(letter);
  if (!s) {
    error = "[dos] cwd " + config.cwd + " names no configured drive";
    return false;
  }
  M().current = letter;
  if (!s->drive->Inserted()) {
    // Nothing to look at: the text is kept as it stands.
    std::vector<std::string> parts;
    TakeDrive(cwd);
    AddParts(s, cwd, parts, true);
    for (std::string& part : parts) UpperAscii(part);
    s->cwd = std::move(parts);
    return true;
  }
  if (s->drive->Ready() != 0) {
    error = "drive " + std::string(1, letter) + ": folder " +
            config.drives.at(letter).host_path.string() + " cannot be found";
    return false;
  }
  DosPath p;
  std::vector<std::string> names;
  if (SplitPath(cwd, p) != 0 || p.drive->FindFolder(p.All(), names) != 0) {
    error = "[dos] cwd " + config.cwd + " is not a directory of drive " +
            std::string(1, letter) + ":";
    return false;
  }
  s->cwd = std::move(names);
  return true;
}

// Closes every file and search and forgets a pending result.
void ResetRuntime() {
  ResetSearches();
  ResetFiles();
  ClearPending();
}

// The drive of a letter, or nullptr when the letter names none.
Drive* DriveAt(char letter) {
  DriveSlot* s = SlotAt(letter);
  return s ? s->drive.get() : nullptr;
}

}  // namespace

// How far two texts are the same.
size_t Common(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  for (uint64_t x, y; i + 8 <= n; i += 8) {
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The parts of an absolute text, those of the folders it shares with the
// text out was taken from last kept; false when the text holds `.` or
// `..` (out.ends then empty: taken apart whole next time).
bool SplitAbsolute(std::string_view text, DosPath& out) {
  const bool same_drive = !out.split.empty() && out.split[0] == out.letter;
  const size_t common = same_drive ? Common(text, std::string_view(out.split).substr(1)) : 0;
  // Parts that end before the texts differ are the same.
  size_t keep = 0;
  if (same_drive && out.ends.size() == out.parts.size())
    keep = static_cast<size_t>(
        std::lower_bound(out.ends.begin(), out.ends.end(), static_cast<uint32_t>(common)) -
        out.ends.begin());
  out.parts.resize(keep);
  out.ends.resize(keep);
  size_t start = keep ? out.ends[keep - 1] : 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    if (part == "." || part == "..") {
      out.split.clear();
      out.ends.clear();
      return false;
    }
    out.parts.emplace_back(part);
    out.ends.push_back(static_cast<uint32_t>(end));
  }
  out.split.assign(1, out.letter);
  out.split.append(text);
  return true;
}

Error SplitPath(std::string_view path, DosPath& out) {
  out.letter = TakeDrive(path);
  const DriveSlot* s = SlotAt(out.letter);
  out.drive = s ? s->drive.get() : nullptr;
  const Error e = s ? s->drive->Ready() : dos_error::kInvalidDrive;
  if (e != 0) {
    out.parts.clear();
    out.split.clear();
    return e;
  }
  const bool absolute = !path.empty() && IsSeparator(path[0]);
  if (absolute && path.size() < UINT32_MAX && SplitAbsolute(path, out)) return 0;
  out.split.clear();
  out.ends.clear();
  return AddParts(s, path, out.parts, false) ? 0 : dos_error::kPathNotFound;
}

std::string DosPath::Text() const {
  std::string text(1, letter);
  text += ':';
  for (const std::string& part : parts) text += "\\" + part;
  UpperAscii(text);
  return text;
}

}  // namespace dos

using namespace dos;

bool StartDos(const MachineConfig& config, const std::vector<std::string>& args,
              std::string& error) {
  ResetRuntime();
  // A write that meets the file size limit is reported as a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  Machine& m = M();
  for (DriveSlot& s : m.drives) s = DriveSlot();
  m.started = false;
  for (const auto& [key, dc] : config.drives) {
    const char letter = UpperChar(dc.letter ? dc.letter : key);
    if (letter < 'A' || letter > 'Z') {
      error = std::string("invalid drive letter ") + letter;
      return false;
    }
    DriveSlot& s = m.drives[letter - 'A'];
    s.drive = MakeDrive(dc, error);
    if (!s.drive) return false;
  }
  m.env = config.env;
  m.args = args;
  m.program_path = ReadProgramPath();
  m.config = config;
  if (!StartCurrentFolder(config, error)) return false;
  m.started = true;
  return true;
}

void ResetDosLayer() {
  Machine& m = M();
  if (!m.started) {
    ResetRuntime();
    return;
  }
  const MachineConfig config = m.config;
  const std::vector<std::string> args = m.args;
  std::string error;
  StartDos(config, args, error);
}

void FlushBeforeKeyWait() {
  std::string error;
  bool ok = FlushOpenFiles(error);
  for (DriveSlot& s : M().drives)
    if (ok && s.drive) ok = s.drive->Flush(error);
  if (!ok) HostError(error);
}

void SetDriveInserted(char letter, bool inserted) {
  if (Drive* d = DriveAt(letter)) d->SetInserted(inserted);
}

void SetDriveWriteProtected(char letter, bool write_protected) {
  if (Drive* d = DriveAt(letter)) d->SetWriteProtected(write_protected);
}

std::string GetDir(uint8_t drive) {
  if (drive > 26) return std::string();
  const char letter = drive == 0 ? M().current : static_cast<char>('A' + drive - 1);
  const DriveSlot* s = SlotAt(letter);
  return Joined(letter, s ? s->cwd : std::vector<std::string>());
}

void ChDir(std::string_view path, Io io) {
  if (Blocked(io)) return;
  if (path.empty()) {
    Fail(io, dos_error::kPathNotFound, "ChDir", path, "");
    return;
  }
  DosPath p;
  std::vector<std::string> names;
  Error e = SplitPath(path, p);
  if (e == 0) e = p.drive->FindFolder(p.All(), names);
  if (e != 0) {
    Fail(io, e, "ChDir", p.Text(), p.Where());
    return;
  }
  SlotAt(p.letter)->cwd = std::move(names);
  if (HasDrive(path)) M().current = p.letter;
}

std::string FExpand(std::string_view path) {
  const char letter = TakeDrive(path);
  std::vector<std::string> parts;
  AddParts(SlotAt(letter), path, parts, true);
  std::string full = Joined(letter, parts);
  if (!parts.empty() && !path.empty() && IsSeparator(path.back())) full += '\\';
  UpperAscii(full);
  return full;
}

std::string GetEnv(std::string_view name) {
  for (const auto& [key, value] : M().env)
    if (EqualsIgnoreCase(key, name)) return value;
  return std::string();
}

int ParamCount() { return static_cast<int>(M().args.size()); }

std::string ParamStr(int index) {
  Machine& m = M();
  if (index == 0) {
    if (m.program_path.empty()) m.program_path = ReadProgramPath();
    return m.program_path;
  }
  if (index < 0 || index > ParamCount()) return std::string();
  return m.args[static_cast<size_t>(index - 1)];
}
