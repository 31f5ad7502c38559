// Czech texts for I/O results.
#pragma once

#include <cstdint>
#include <string>

extern int16_t LastIoError;
extern std::string LastIoMessage;

// Fetches the pending I/O result into LastIoError (clearing it) and sets
// LastIoMessage to its Czech sentence.
void IoErrorText();
// The same for a result fetched before, such as one a file helper returns.
void NoteIoResult(int16_t code);
// The sentence for a code.
std::string IoMessageFor(int16_t code);
