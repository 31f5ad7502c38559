// Keyboard fields and clock-watching waits.
#pragma once

#include <cstdint>
#include <string>

// Key codes as ReadKey gives them. A two-part key (F1, the arrows) comes
// as kKeyTwoPart, then its second code.
constexpr char kKeyTwoPart = 0;
constexpr char kKeyCtrlD = 4;
constexpr char kKeyBackspace = 8;
constexpr char kKeyEnter = 13;
constexpr char kKeyEscape = 27;

// Returns after n changes of the clock's tenths digit.
void WaitTenths(uint16_t n);
// key: preset by the caller, unchanged on a timeout; limit in changes of the
// clock text (seconds). Two-part keys are folded to second code + 128.
void WaitKeyTimed(char& key, int32_t limit);
// Hidden entry: one "X" per key; ends on Enter or after timeout seconds
// without a key.
void ReadHidden(std::string& text, uint16_t timeout);
// The restore password of the repair dialogs. When asked, an empty line,
// " Zadej heslo: " and the hidden entry with a time-out of 120 s per key.
// The typed text goes only to the restore-password check and is wiped right
// after it; when not asked, a filler that no password equals is checked.
// True when it was the restore password.
bool AskRestorePassword(bool ask);

// Numeric field of n digits; Enter ends it early after one digit.
void ReadNumber(uint8_t n, int16_t& result);
