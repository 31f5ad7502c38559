// The console's backends: what shows the screen and delivers the keys
// (headless or a terminal), and what sounds the speaker.
//
// The console core (console.cpp) owns the 80x25 screen memory, the window,
// the cursor, the attribute and the keyboard buffer. A backend only looks
// at the screen memory when it is given a moment to, and hands over keys
// when asked. Nothing above the platform sees which backend runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/console/screen.h"
#include "platform/run/options.h"
#include "platform/sound/speaker.h"

// The screen as a backend sees it: the 4000 bytes of screen memory, and
// the cursor and window in screen coordinates (1-based, column first).
struct ScreenView {
  const uint8_t* cells;  // kScreenBytes: character, attribute, ...
  int cursor_col, cursor_row;
  WindowRect window;
};
ScreenView CurrentScreenView();

// A key as typed: one byte, or 0 followed by a second code for a two-part
// key (both bytes arrive together).
struct TypedKey {
  uint8_t code = 0;
  uint8_t second = 0;
  bool two_part = false;
};
inline TypedKey PlainKey(uint8_t code) { return TypedKey{code, 0, false}; }
inline TypedKey TwoPartKey(uint8_t second) { return TypedKey{0, second, true}; }

enum class KeyWait { Typed, TimedOut, Exhausted };

class ConsoleBackend {
 public:
  virtual ~ConsoleBackend() = default;

  // The screen memory, cursor or window changed: called at the first
  // change after each Present. Only note it; draw nothing here. Writes
  // straight into ScreenMemory() are announced when the pointer is taken,
  // so a backend that draws compares the memory with what it drew last.
  virtual void ScreenChanged() {}
  // The program waits or polls (a key test, a clock reading, a delay, a
  // key read that has to wait): a moment to bring the display up to date,
  // at the backend's own pace. Called very often; keep it cheap.
  virtual void Present(const ScreenView& screen) { (void)screen; }

  // Appends the keys typed by now, in order. Never blocks.
  virtual void PollKeys(std::vector<TypedKey>& out) = 0;
  // Blocks until a key has been typed (PollKeys then hands it over), or
  // timeout_ms of machine time have passed (timeout_ms < 0: no limit).
  // Exhausted: no key can ever come (the headless key script is used up).
  virtual KeyWait WaitForKey(int64_t timeout_ms) = 0;
  // True when no key can ever come any more.
  virtual bool KeysExhausted() { return false; }
  // The program took a key: it read the key's first byte.
  virtual void KeyTaken() {}
  // The program starts waiting for a key (a key read that finds the buffer
  // empty, or the first key test without a key since a key was taken).
  virtual void WaitingForKey(const ScreenView& screen) { (void)screen; }

  virtual void Bell() {}
  // Off: Ctrl+C / Ctrl+Break do not end the program.
  virtual void SetBreakHandling(bool on) { (void)on; }

  // The end of the run, once: the last screen stays (terminal given back,
  // headless dumps written).
  virtual void Finish(const ScreenView& screen) = 0;
  // The halted machine: the last screen stays, and the backend waits
  // without using the processor until the escape key, the terminal going
  // away, or a signal that asks for the end; then it returns, and the
  // finishing steps go on. Headless it returns at once.
  virtual void WaitHalted(const ScreenView& screen) { (void)screen; }
  // Real clock: sleeps for up to ms of host time, returning early when a
  // key comes (PollKeys then hands it over).
  virtual void IdleFor(int64_t ms);
};

struct EndRequest;
// The terminal backend (terminal.cpp). Its reading thread asks
// for the run's end (the escape key) through end, and waits on it. On
// failure returns null with a one-line message.
std::unique_ptr<ConsoleBackend> MakeTerminalBackend(const HostOptions& options,
                                                    EndRequest& end,
                                                    std::string& error);
// The headless backend (headless.cpp): key script, --screen and
// --screens.
std::unique_ptr<ConsoleBackend> MakeHeadlessBackend(const HostOptions& options,
                                                    std::string& error);

// --sound: "none", "wav:FILE" or "live". On failure null with a message.
std::unique_ptr<SpeakerSink> MakeSpeakerSink(const std::string& spec,
                                             std::string& error);
// The console's start (console_start.cpp makes the backend and
// the speaker): the core made fresh, then the two attached to it.
void BeginConsole();
void AttachConsole(std::unique_ptr<ConsoleBackend> backend,
                   std::unique_ptr<SpeakerSink> speaker);
// The speaker of --sound none.
std::unique_ptr<SpeakerSink> MakeSilentSpeaker();

struct MediumChange;
// A medium change of the key script, handed to the hooks of the layer that
// runs the program (see ConsoleHooks).
void ChangeMedium(const MediumChange& change);

// Code page 437 as Unicode: the full table for 0x01-0xFF, 0 as a blank.
char32_t Cp437ToUnicode(uint8_t c);
// The same as UTF-8.
std::string Cp437ToUtf8(uint8_t c);

// The screen dump: 25 rows of 80 characters, "--", 25 rows of 160 hex
// attribute digits, "cursor COL ROW window X1 Y1 X2 Y2"; each line ends
// with a line break.
std::string FormatScreenDump(const ScreenView& screen);
// The text rows as UTF-8, trailing blanks and trailing empty rows cut,
// each row ending with a line break.
std::string ScreenTextRows(const ScreenView& screen);
