// Test harness: machine folders, runs of the real program headless, and
// screen dumps and events read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace th {

namespace fs = std::filesystem;

// What an in-process test's program-end handler throws in place of ending
// the process: the exit code the program ended with.
struct ProgramEnded {
  int code;
};

std::string ReadFile(const fs::path& path);
void WriteFile(const fs::path& path, const std::string& bytes);

// A fresh temporary directory, removed with everything in it at the end.
struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A screen dump read back.
struct Screen {
  std::vector<std::u32string> rows;  // 25 rows of 80 characters
  std::vector<std::string> attr_hex; // 25 rows of 160 hex digits
  int cursor_col = 0, cursor_row = 0;
  int wx1 = 0, wy1 = 0, wx2 = 0, wy2 = 0;

  // 1-based screen coordinates.
  std::string Row(int row) const;  // UTF-8, trailing blanks kept
  std::string Text(int col, int row, int len) const;  // UTF-8
  char32_t Char(int col, int row) const;
  uint8_t Attr(int col, int row) const;
  // All 25 rows, trailing blanks cut, joined by '\n'.
  std::string AllText() const;
};
bool ParseScreen(const std::string& text, Screen& out);
Screen ReadScreen(const fs::path& path);

// A demo machine made by the real program's --init-machine.
struct Machine {
  std::unique_ptr<TempDir> tmp;
  fs::path dir;
  fs::path C() const { return dir / "c"; }
  fs::path A() const { return dir / "a"; }
  fs::path Disk() const { return dir / "disk.img"; }
  fs::path Cmos() const { return dir / "cmos.bin"; }
  fs::path Toml() const { return dir / "machine.toml"; }
  // Replaces the first occurrence of `from` in machine.toml; fails the
  // test when it is not there.
  void EditToml(const std::string& from, const std::string& to) const;
  void SetComspec(const std::string& value) const;  // [env] COMSPEC
  void SetFloppyInserted(bool inserted) const;
};
Machine NewMachine();

struct RunOptions {
  std::vector<std::string> args;           // DOS arguments
  std::string keys;                        // key script text
  bool no_keys = false;                    // run without --keys
  std::string clock_start = "1995-01-03 10:00:00";
  std::vector<std::string> host_options;   // more host options
  bool screens = false;                    // collect --screens dumps
  std::optional<fs::path> program;         // another copy of the program
  std::string stdin_text;
};

struct RunResult {
  int exit_code = -1;
  std::string out, err;
  std::vector<std::string> events;  // JSON lines
  Screen screen;                    // the last screen (--screen)
  std::vector<Screen> screens;      // --screens dumps in order (not final)
  // Event names in order, and events of one name.
  std::vector<std::string> EventNames() const;
  std::vector<std::string> Events(const std::string& name) const;
};
RunResult Run(const Machine& machine, const RunOptions& options);

// A machine whose backups a first run (C:) made, then a master boot record
// changed in its code: the next run raises the alarm. original, when
// given, gets the disk image as it was before the change.
Machine InfectedMachine(std::string* original = nullptr);

// Runs the program with exactly these arguments (no machine added).
RunResult RunRaw(const std::vector<std::string>& argv,
                 const std::string& stdin_text = "",
                 const std::vector<std::string>& env = {});

// Event fields.
std::string EventName(const std::string& line);
int64_t EventInt(const std::string& line, const std::string& key);
bool EventHas(const std::string& line, const std::string& key);

// The program binary under test.
fs::path ProgramPath();

// A word for the shell, in single quotes.
std::string ShellQuote(const std::string& word);
// Runs a shell command; its standard output and error go to out. The
// result is the exit status, -1 when it did not exit.
int Shell(const std::string& command, std::string& out);
// The same for the disk tools (mtools, dosfstools, sfdisk): their sbin
// folders on the path, mtools' geometry check off; out may be nullptr.
int ToolShell(const std::string& command, std::string* out = nullptr);

// The 512-byte footer of a VHD whose disk holds disk_bytes (a fixed-size
// one when type is 2), with the geometry given and a right checksum.
std::string VhdFooter(uint64_t disk_bytes, int cylinders, int heads, int sectors,
                      uint32_t type = 2);

// An unsigned little-endian number of count bytes at offset at.
uint32_t LittleEndian(const std::string& bytes, size_t at, int count);

// The first screen row that begins with prefix, trailing blanks cut; empty
// when there is none.
std::string RowStarting(const Screen& screen, const std::string& prefix);

}  // namespace th
