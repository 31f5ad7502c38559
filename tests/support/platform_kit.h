// In-process platform for the tests of the text-mode kit and the utilities:
// a virtual clock, a headless console fed by a key script, events kept in
// memory, and DOS drives in temporary folders. A program end is thrown as
// a ProgramEnd; a test that catches it finishes it with FinishProgram, as
// main does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/console/console.h"
#include "platform/console/console_start.h"
#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "platform/machine/machine.h"
#include "platform/run/clock.h"
#include "platform/run/events.h"
#include "platform/run/options.h"
#include "tests/support/harness.h"

namespace kit {

// Milliseconds since 1970 of a local calendar date and time.
inline int64_t LocalMs(int year, unsigned month, unsigned day, int hour = 0,
                       int minute = 0, int second = 0) {
  using namespace std::chrono;
  const sys_days date = std::chrono::year{year} / std::chrono::month{month} /
                        std::chrono::day{day};
  return (static_cast<int64_t>(date.time_since_epoch().count()) * 86400 +
          hour * 3600 + minute * 60 + second) *
         1000;
}

inline const int64_t kTestClockStart = LocalMs(1995, 1, 3, 10, 0, 0);

// Starts clock, console and events; returns the index of the first event
// that belongs to the test. With screens_dir, a screen dump is written there
// at every wait for a key.
inline size_t StartConsoleForTest(
    const std::string& keys = "", int64_t clock_ms = kTestClockStart,
    const std::optional<std::filesystem::path>& screens_dir = {}) {
  StartClock(ClockKind::Virtual, clock_ms);
  CaptureEventsInMemory();
  HostOptions options;
  options.console = ConsoleKind::Headless;
  options.keys_text = keys;
  options.screens_dir = screens_dir;
  std::string error;
  EXPECT_TRUE(StartConsole(options, ConsoleKind::Headless, error)) << error;
  TextMode(3);
  return CapturedEvents().size();
}

inline std::vector<std::string> EventsFrom(size_t first) {
  const std::vector<std::string>& all = CapturedEvents();
  if (first > all.size()) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(first), all.end()};
}

inline std::vector<std::string> Named(const std::vector<std::string>& events,
                                      const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& e : events)
    if (th::EventName(e) == name) out.push_back(e);
  return out;
}

// A full picture of the console: screen memory, cursor, attribute, window.
struct ScreenState {
  std::vector<uint8_t> memory;
  int col = 0, row = 0;
  uint8_t attr = 0;
  WindowRect window{};
};

inline ScreenState Snapshot() {
  ScreenState s;
  s.memory.assign(ScreenMemory(), ScreenMemory() + kScreenBytes);
  s.col = WhereX();
  s.row = WhereY();
  s.attr = TextAttr();
  s.window = CurrentWindow();
  return s;
}

inline void ExpectSameState(const ScreenState& a, const ScreenState& b,
                            const char* where) {
  EXPECT_TRUE(a.memory == b.memory) << where << ": screen memory differs";
  EXPECT_EQ(a.col, b.col) << where;
  EXPECT_EQ(a.row, b.row) << where;
  EXPECT_EQ(a.attr, b.attr) << where;
  EXPECT_EQ(a.window.x1, b.window.x1) << where;
  EXPECT_EQ(a.window.y1, b.window.y1) << where;
  EXPECT_EQ(a.window.x2, b.window.x2) << where;
  EXPECT_EQ(a.window.y2, b.window.y2) << where;
}

// Screen cells, 1-based screen coordinates.
inline uint8_t CellChar(int col, int row) {
  return ScreenMemory()[((row - 1) * kScreenCols + (col - 1)) * 2];
}
inline uint8_t CellAttr(int col, int row) {
  return ScreenMemory()[((row - 1) * kScreenCols + (col - 1)) * 2 + 1];
}
inline std::string CellText(int col, int row, int len) {
  std::string out;
  for (int i = 0; i < len; ++i)
    out.push_back(static_cast<char>(CellChar(col + i, row)));
  return out;
}

// The frame characters written as they look: ╔ ╗ ╚ ╝ ═ ║ become their code
// page 437 bytes, everything else stays.
inline std::string Cp437(const std::string& utf8) {
  static const struct {
    const char* utf8;
    char cp437;
  } kMap[] = {{"╔", '\xC9'}, {"╗", '\xBB'}, {"╚", '\xC8'},
              {"╝", '\xBC'}, {"═", '\xCD'}, {"║", '\xBA'}};
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    bool mapped = false;
    for (const auto& m : kMap) {
      const size_t n = std::strlen(m.utf8);
      if (utf8.compare(i, n, m.utf8) == 0) {
        out.push_back(m.cp437);
        i += n;
        mapped = true;
        break;
      }
    }
    if (!mapped) out.push_back(utf8[i++]);
  }
  return out;
}

// DOS drives C:, A: and B: in temporary folders (C: with a folder UTIL),
// the current directory C:\ unless given.
struct DosMachine {
  th::TempDir tmp;
  std::filesystem::path c = tmp.path / "c";
  std::filesystem::path a = tmp.path / "a";
  std::filesystem::path b = tmp.path / "b";
  MachineConfig config;

  explicit DosMachine(bool floppy_inserted = true,
                      const std::vector<std::string>& args = {},
                      const std::string& cwd = "C:\\") {
    std::filesystem::create_directories(c / "UTIL");
    std::filesystem::create_directories(a);
    std::filesystem::create_directories(b);
    config.dir = tmp.path;
    config.drives['C'] = DriveConfig{'C', c, true, false};
    config.drives['A'] = DriveConfig{'A', a, floppy_inserted, false};
    config.drives['B'] = DriveConfig{'B', b, floppy_inserted, false};
    config.cwd = cwd;
    config.env = {{"COMSPEC", "C:\\COMMAND.COM"}};
    std::string error;
    EXPECT_TRUE(StartDos(config, args, error)) << error;
  }
};

}  // namespace kit
