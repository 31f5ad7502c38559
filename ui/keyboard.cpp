// Keyboard fields and clock-watching waits. Every wait counts changes of a
// clock reading instead of using a timer, so its length follows the clock's
// own steps.
#include "ui/keyboard.h"

#include <string>

#include "platform/console/console.h"
#include "platform/dos.h"
#include "platform/machine/password.h"
#include "util/datetime.h"
#include "util/text.h"

namespace {

// Two-part keys (0, then a second code) folded into one byte.
uint8_t FoldedKey() {
  uint8_t key = ReadKey();
  if (key == kKeyTwoPart) key = static_cast<uint8_t>(ReadKey() + 128);
  return key;
}

void AppendLimited(std::string& text, char c) {
  if (text.size() < kMaxTextLength) text.push_back(c);
}

}  // namespace

void WaitTenths(uint16_t n) {
  // Wider than the count it has to reach, so that the largest count still
  // ends instead of wrapping around.
  uint32_t changes = 0;
  char previous = 'x';  // no reading has this tenths digit
  while (changes <= n) {
    uint16_t hour, minute, second, hundredths;
    GetTime(hour, minute, second, hundredths);
    const char tenths = static_cast<char>('0' + (hundredths / 10) % 10);
    if (tenths != previous) ++changes;
    previous = tenths;
  }
}

void WaitKeyTimed(char& key, int32_t limit) {
  int32_t changes = 0;
  std::string previous = "0";  // no clock text reads like this
  while (true) {
    const std::string now = TimeText();
    if (now != previous) {
      ++changes;
      previous = now;
    }
    if (KeyPressed() || changes > limit) break;
  }
  if (changes > limit) return;  // a key that came at that moment stays
  key = static_cast<char>(FoldedKey());
}

void ReadHidden(std::string& text, uint16_t timeout) {
  // No key code of the password may reach the event log.
  SetSecretInput(true);
  text.clear();
  char key;
  do {
    key = kKeyEnter;  // what a timeout leaves
    WaitKeyTimed(key, timeout);
    if (key != kKeyEnter) {
      Write("X");
      AppendLimited(text, key);
    }
  } while (key != kKeyEnter);
  SetSecretInput(false);
}

namespace {

// A password is set from one line of input, so it never holds a line feed:
// this text can never pass the check.
constexpr const char* kPasswordFiller = "\n-\n-\n-\n";
constexpr uint16_t kPasswordTimeoutSeconds = 120;

}  // namespace

bool AskRestorePassword(bool ask) {
  std::string password = kPasswordFiller;
  // Room for the longest entry, so that typing never moves the text and
  // leaves no copy of it behind in freed memory.
  password.reserve(256);
  if (ask) {
    WriteLn();
    Write(" Zadej heslo: ");
    ReadHidden(password, kPasswordTimeoutSeconds);
  }
  const bool right = IsRestorePassword(password);
  WipeSecret(password);
  return right;
}

void ReadNumber(uint8_t n, int16_t& result) {
  result = 0;
  int count = 0;
  std::string digits;
  uint8_t key;
  do {
    key = FoldedKey();
    if (key == kKeyBackspace && count > 0) {
      WriteChar(kKeyBackspace);
      --count;
      WriteChar(' ');
      WriteChar(kKeyBackspace);
      digits.pop_back();
    } else if (key >= '0' && key <= '9' && digits.size() < kMaxTextLength) {
      WriteChar(static_cast<char>(key));
      ++count;
      digits.push_back(static_cast<char>(key));
    }
  } while (!(count > 0 && (count == n || key == kKeyEnter)));

  // Fields have at most four digits; a longer one stops at the largest
  // value the result can hold.
  int32_t value = 0;
  for (char d : digits) {
    value = value * 10 + (d - '0');
    if (value > 32767) {
      value = 32767;
      break;
    }
  }
  result = static_cast<int16_t>(value);
}
