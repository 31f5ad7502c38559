// The drives by letter, their current folders, DOS paths, the environment
// and the program arguments; the start of the layer.
#include <limits.h>
#include <unistd.h>

#include <csignal>

#include "platform/dos/names.h"
#include "platform/dos/runtime.h"
#include "platform/host.h"

namespace dos {
namespace {

struct DriveSlot {
  std::unique_ptr<Drive> drive;
  std::string cwd;  // DOS names below the root joined by '\', no leading '\'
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

// Adds the parts of text to out, applying `.` and `..`; false when `..`
// would climb above the root and clamp is not set.
bool AddParts(std::string_view text, std::vector<std::string>& out, bool clamp) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      out.emplace_back(part);
    } else if (!out.empty()) {
      out.pop_back();
    } else if (!clamp) {
      return false;
    }
  }
  return true;
}

std::string ReadProgramPath() {
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '\\';
    out += n;
  }
  return out;
}

// The current drive and folder from [dos] cwd.
bool StartCurrentFolder(const MachineConfig& config, std::string& error) {
  Machine& m = M();
  std::string_view cwd = config.cwd;
  char letter = 'C';
  if (cwd.size() >= 2 && cwd[1] == ':') {
    letter = UpperChar(cwd[0]);
  } else if (!config.drives.empty() && !SlotAt('C')) {
    letter = UpperChar(config.drives.begin()->first);
  }
  DriveSlot* s = SlotAt(letter);
  if (!s) {
    error = "[dos] cwd " + config.cwd + " names no configured drive";
    return false;
  }
  m.current = letter;
  if (!s->drive->Inserted()) {
    // Nothing to look at: the text is kept as it stands.
    const std::string full = FExpand(cwd);
    s->cwd = full.size() > 3 ? full.substr(3) : std::string();
    if (!s->cwd.empty() && s->cwd.back() == '\\') s->cwd.pop_back();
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
  s->cwd = Joined(names);
  return true;
}

}  // namespace

Drive* DriveAt(char letter) {
  DriveSlot* s = SlotAt(letter);
  return s ? s->drive.get() : nullptr;
}

char CurrentDrive() { return M().current; }

Error SplitPath(std::string_view path, DosPath& out) {
  out.parts.clear();
  out.parts.reserve(8);
  if (path.size() >= 2 && path[1] == ':') {
    out.letter = UpperChar(path[0]);
    path.remove_prefix(2);
  } else {
    out.letter = M().current;
  }
  DriveSlot* s = SlotAt(out.letter);
  out.drive = s ? s->drive.get() : nullptr;
  if (!s) return 15;
  if (const Error e = s->drive->Ready()) return e;
  bool ok = true;
  if (path.empty() || !IsSeparator(path[0])) ok = AddParts(s->cwd, out.parts, false);
  ok = ok && AddParts(path, out.parts, false);
  return ok ? 0 : 3;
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
  CloseAllFiles();
  ResetSearches();
  ResetFiles();
  ClearPending();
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
  CloseAllFiles();
  ResetSearches();
  ResetFiles();
  ClearPending();
  if (!m.started) return;
  const MachineConfig config = m.config;
  const std::vector<std::string> args = m.args;
  std::string error;
  StartDos(config, args, error);
}

void SetDriveInserted(char letter, bool inserted) {
  if (Drive* d = DriveAt(letter)) d->SetInserted(inserted);
}

void SetDriveWriteProtected(char letter, bool write_protected) {
  if (Drive* d = DriveAt(letter)) d->SetWriteProtected(write_protected);
}

std::string GetDir(uint8_t drive) {
  char letter = M().current;
  if (drive != 0) {
    if (drive > 26) return std::string();
    letter = static_cast<char>('A' + drive - 1);
  }
  std::string dir(1, letter);
  dir += ":\\";
  if (const DriveSlot* s = SlotAt(letter)) dir += s->cwd;
  return dir;
}

void ChDir(std::string_view path, Io io) {
  if (Blocked(io)) return;
  if (path.empty()) {
    Fail(io, 3, "ChDir", path, "");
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
  SlotAt(p.letter)->cwd = Joined(names);
  if (path.size() >= 2 && path[1] == ':') M().current = p.letter;
}

std::string FExpand(std::string_view path) {
  char letter = M().current;
  if (path.size() >= 2 && path[1] == ':') {
    letter = UpperChar(path[0]);
    path.remove_prefix(2);
  }
  std::vector<std::string> out;
  if (path.empty() || !IsSeparator(path[0]))
    if (const DriveSlot* s = SlotAt(letter)) AddParts(s->cwd, out, true);
  AddParts(path, out, true);
  std::string full(1, letter);
  full += ":\\";
  full += Joined(out);
  if (!out.empty() && !path.empty() && IsSeparator(path.back())) full += '\\';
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
