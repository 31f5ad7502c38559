// The drives by letter, their current folders, DOS paths, the environment
// and the program arguments, and how a fresh runtime takes them from the
// machine's configuration.
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "platform/dos/dos_start.h"
#include "platform/dos/names.h"
#include "platform/dos/runtime.h"
#include "platform/machine_config.h"

namespace dos {

DriveSlot* DriveTable::SlotAt(char letter) {
  const char up = UpperChar(letter);
  if (up < 'A' || up > 'Z') return nullptr;
  DriveSlot& s = slots[up - 'A'];
  return s.drive ? &s : nullptr;
}

const DriveSlot* DriveTable::SlotAt(char letter) const {
  return const_cast<DriveTable*>(this)->SlotAt(letter);
}

Drive* DriveTable::DriveAt(char letter) {
  DriveSlot* s = SlotAt(letter);
  return s ? s->drive.get() : nullptr;
}

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Eight bytes read from memory as a number whose lowest byte is the first.
uint64_t ToLittle(uint64_t w) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap64(w);
  return w;
}

bool HasDrive(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

// The drive letter that path names, taken off it, or the current drive.
char TakeDrive(const DriveTable& drives, std::string_view& path) {
  if (!HasDrive(path)) return drives.current;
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
bool StartCurrentFolder(DriveTable& drives, const MachineConfig& config,
                        std::string& error) {
  std::string_view cwd = config.cwd;
  char letter = 'C';
  if (HasDrive(cwd)) {
    letter = UpperChar(cwd[0]);
  } else if (!config.drives.empty() && !drives.SlotAt('C')) {
    letter = UpperChar(config.drives.begin()->first);
  }
  DriveSlot* s = drives.SlotAt(letter);
  if (!s) {
    error = "[dos] cwd " + config.cwd + " names no configured drive";
    return false;
  }
  drives.current = letter;
  if (!s->drive->Inserted()) {
    // Nothing to look at: the text is kept as it stands.
    std::vector<std::string> parts;
    TakeDrive(drives, cwd);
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
  if (SplitPath(drives, cwd, p) != 0 || p.drive->FindFolder(p.All(), names) != 0) {
    error = "[dos] cwd " + config.cwd + " is not a directory of drive " +
            std::string(1, letter) + ":";
    return false;
  }
  s->cwd = std::move(names);
  return true;
}

}  // namespace

// How far two texts are the same.
size_t Common(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  // Paths taken apart one after the other mostly differ only near the end
  // of the shorter one: its long front is compared in one go first.
  if (n >= 512) {
    if (n > 1024 && std::memcmp(a.data(), b.data(), n - 256) == 0) i = n - 256;
    while (i + 512 <= n && std::memcmp(a.data() + i, b.data() + i, 512) == 0) i += 512;
  }
  while (i + 64 <= n && std::memcmp(a.data() + i, b.data() + i, 64) == 0) i += 64;
  for (uint64_t x, y; i + 8 <= n; i += 8) {
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    // The first byte that differs is the lowest one set in x ^ y.
    if (x != y) return i + static_cast<size_t>(std::countr_zero(ToLittle(x ^ y)) / 8);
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
  out.same = keep;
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
  // The text it shares with the last one is there already.
  out.split.resize(1 + common);
  out.split[0] = out.letter;
  out.split.append(text.substr(common));
  return true;
}

Error SplitPath(DriveTable& drives, std::string_view path, DosPath& out) {
  // A fresh stamp, whatever comes of it: the parts change now.
  out.prior = out.stamp;
  out.stamp = ++drives.splits;
  out.same = 0;
  out.letter = TakeDrive(drives, path);
  const DriveSlot* s = drives.SlotAt(out.letter);
  out.drive = s ? s->drive.get() : nullptr;
  const Error e = s ? s->drive->Ready() : dos_error::kInvalidDrive;
  if (e != 0) {
    out.parts.clear();
    out.split.clear();
    return e;
  }
  const bool absolute = !path.empty() && IsSeparator(path[0]);
  if (absolute && path.size() < UINT32_MAX && SplitAbsolute(path, out)) return 0;
  out.same = 0;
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

bool dos::StartDrives(DosRuntime& rt, const MachineConfig& config,
                      const std::vector<std::string>& args, std::string& error) {
  for (const auto& [key, dc] : config.drives) {
    const char letter = UpperChar(dc.letter ? dc.letter : key);
    if (letter < 'A' || letter > 'Z') {
      error = std::string("invalid drive letter ") + letter;
      return false;
    }
    DriveSlot& s = rt.drives.slots[letter - 'A'];
    s.drive = MakeDrive(dc, error);
    if (!s.drive) return false;
  }
  rt.env = config.env;
  rt.args = args;
  rt.program_path = ReadProgramPath();
  return StartCurrentFolder(rt.drives, config, error);
}

void SetDriveInserted(char letter, bool inserted) {
  if (Drive* d = Dos().drives.DriveAt(letter)) d->SetInserted(inserted);
}

void SetDriveWriteProtected(char letter, bool write_protected) {
  if (Drive* d = Dos().drives.DriveAt(letter)) d->SetWriteProtected(write_protected);
}

std::string GetDir(uint8_t drive) {
  if (drive > 26) return std::string();
  const DriveTable& drives = Dos().drives;
  const char letter = drive == 0 ? drives.current : static_cast<char>('A' + drive - 1);
  const DriveSlot* s = drives.SlotAt(letter);
  return Joined(letter, s ? s->cwd : std::vector<std::string>());
}

void ChDir(std::string_view path, Io io) {
  DosRuntime& rt = Dos();
  if (Blocked(rt.io, io)) return;
  if (path.empty()) {
    Fail(rt.io, io, dos_error::kPathNotFound, "ChDir", path, "");
    return;
  }
  DosPath p;
  std::vector<std::string> names;
  Error e = SplitPath(rt.drives, path, p);
  if (e == 0) e = p.drive->FindFolder(p.All(), names);
  if (e != 0) {
    Fail(rt.io, io, e, "ChDir", p.Text(), p.Where());
    return;
  }
  rt.drives.SlotAt(p.letter)->cwd = std::move(names);
  if (HasDrive(path)) rt.drives.current = p.letter;
}

std::string FExpand(std::string_view path) {
  DriveTable& drives = Dos().drives;
  const char letter = TakeDrive(drives, path);
  std::vector<std::string> parts;
  AddParts(drives.SlotAt(letter), path, parts, true);
  std::string full = Joined(letter, parts);
  if (!parts.empty() && !path.empty() && IsSeparator(path.back())) full += '\\';
  UpperAscii(full);
  return full;
}

std::string GetEnv(std::string_view name) {
  for (const auto& [key, value] : Dos().env)
    if (EqualsIgnoreCase(key, name)) return value;
  return std::string();
}

int ParamCount() { return static_cast<int>(Dos().args.size()); }

std::string ParamStr(int index) {
  DosRuntime& rt = Dos();
  if (index == 0) {
    if (rt.program_path.empty()) rt.program_path = ReadProgramPath();
    return rt.program_path;
  }
  if (index < 0 || index > static_cast<int>(rt.args.size())) return std::string();
  return rt.args[static_cast<size_t>(index - 1)];
}
