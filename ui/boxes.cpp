// One-line message boxes and the alarm beep.
#include "ui/boxes.h"

#include <string>

#include "platform/console/console.h"
#include "ui/keyboard.h"
#include "ui/windows.h"
#include "util/text.h"

namespace {

constexpr uint8_t kBoxLeft = 3;
constexpr uint8_t kErrorTop = 3;
constexpr uint8_t kNoticeTop = 8;

// Draws the framed one-row box for the text (cut to 255 characters, so that
// no caller needs to cut it) at the given top row and writes the text into its
// inner row. The right edge is len + 5 in 8 bits, as the box is laid out for
// texts of up to 74 characters.
void DrawBox(std::string_view text, uint8_t top, uint8_t background,
             uint8_t text_color) {
  const std::string copy = CutText(text);
  const uint8_t right = static_cast<uint8_t>(copy.size() + 3 + 2);
  DrawWindow(kBoxLeft, top, right, static_cast<uint8_t>(top + 2), background,
             text_color, kDoubleFrame);
  Write(copy);
}

}  // namespace

void AlarmBeep() {
  for (int pass = 0; pass < 10; ++pass) {
    Sound(400);
    Delay(25);
    Sound(10);  // below the speaker's range: the 400 Hz tone goes on
    Delay(50);
    Sound(200);
    Delay(50);
    Sound(400);
    Delay(50);
    Sound(600);
    Delay(50);
    NoSound();
    Delay(100);
  }
}

char ErrorBox(std::string_view text) {
  const SavedScreen saved = SaveScreen();
  DrawBox(text, kErrorTop, kRed, kWhite);
  AlarmBeep();
  // A two-part key leaves 0 here; its second code stays for the next read.
  const char box_key = static_cast<char>(ReadKey());
  RestoreScreen(saved);
  return box_key;
}

void TimedErrorBox(std::string_view text) {
  const SavedScreen saved = SaveScreen();
  DrawBox(text, kErrorTop, kRed, kWhite);
  AlarmBeep();
  Delay(3000);
  RestoreScreen(saved);
}

void FinalErrorBox(std::string_view text) {
  DrawBox(text, kErrorTop, kRed, kWhite);
  AlarmBeep();
}

void NoticeBox(std::string_view text) {
  DrawBox(text, kNoticeTop, kGreen, kBlack);
}

void TimedNoticeBox(std::string_view text, uint8_t background,
                    uint8_t text_color, uint16_t tenths) {
  const SavedScreen saved = SaveScreen();
  DrawBox(text, kNoticeTop, background, text_color);
  WaitTenths(tenths);
  RestoreScreen(saved);
}

void ThreeBells() {
  Write("\a\a\a");
}
