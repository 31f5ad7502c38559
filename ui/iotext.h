// Czech texts for I/O results.
#pragma once

#include <cstdint>
#include <string>

extern int16_t LastIoError;
extern std::string LastIoMessage;

// Fetches the pending I/O result into code (clearing it) and sets text to
// its Czech sentence. Callers pass LastIoError and LastIoMessage.
void IoErrorText(int16_t& code, std::string& text);
// The sentence for a code.
std::string IoMessageFor(int16_t code);
