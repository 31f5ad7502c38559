// The keys of a terminal as DOS key codes: a decoder from the bytes a
// terminal sends (plain bytes, UTF-8, escape sequences) to the codes a PC
// keyboard gives (one byte, or 0 and a second code for a two-part key).
//
// Pure: it reads no device and no clock. Bytes come in with the moment they
// arrived, and time is moved on explicitly, so that a lone Escape (which
// also begins every sequence) is told apart by its timeout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console/backend.h"

// An Escape with nothing after it for this long is the Esc key. The bytes
// of one key press arrive together, so a short wait is enough.
constexpr int64_t kLoneEscapeMs = 50;

// Second codes of the two-part keys.
namespace dos_key {
constexpr uint8_t kF1 = 59;  // F1..F10 are 59..68
constexpr uint8_t kF11 = 133, kF12 = 134;
constexpr uint8_t kUp = 72, kDown = 80, kLeft = 75, kRight = 77;
constexpr uint8_t kHome = 71, kEnd = 79, kPgUp = 73, kPgDn = 81;
constexpr uint8_t kIns = 82, kDel = 83;
constexpr uint8_t kShiftTab = 15;
constexpr uint8_t kCtrlAt = 3;  // Ctrl+@ / Ctrl+Space
// A plain code (the first part of the key).
constexpr uint8_t kCtrlC = 3;  // the break key
}  // namespace dos_key

class TerminalKeyDecoder {
 public:
  // A byte from the terminal that arrived at now_ms.
  void Feed(uint8_t byte, int64_t now_ms);
  void Feed(std::string_view bytes, int64_t now_ms);
  // Time has come to now_ms: an unfinished sequence that has waited
  // kLoneEscapeMs is settled (a lone Escape becomes the Esc key).
  void Tick(int64_t now_ms);
  // Moves the keys decoded so far to out, in order.
  void TakeKeys(std::vector<TypedKey>& out);
  // When Tick has to be called to settle an unfinished sequence.
  std::optional<int64_t> DeadlineMs() const;

 private:
  void Plain(uint8_t byte);
  void EndUnfinishedSequence();
  void FinishCsi(uint8_t final_byte);
  void FinishSs3(uint8_t final_byte);

  enum class State { Ground, Esc, Csi, Ss3, LinuxF, Utf8 };
  State state_ = State::Ground;
  std::string params_;        // of a CSI or SS3 sequence
  char32_t code_point_ = 0;   // a UTF-8 character being read
  int utf8_left_ = 0;         // its continuation bytes still to come
  int utf8_length_ = 0;
  int64_t started_ms_ = 0;    // when the unfinished sequence began
  std::vector<TypedKey> keys_;
};

// The code page 437 code of a Unicode character, if it has one (ASCII
// stands for itself).
std::optional<uint8_t> UnicodeToCp437(char32_t cp);
