// Czech texts for I/O results.
#pragma once

#include <cstdint>
#include <string>

// One fetched I/O result and its Czech sentence, as the caller that
// fetched it sees them.
struct IoOutcome {
  int16_t LastIoError = 0;  // 0: success
  std::string LastIoMessage;
};

// Fetches the pending I/O result (clearing it) and gives it with its
// sentence.
IoOutcome IoErrorText();
// The same for a result fetched before, such as one a file helper returns.
IoOutcome IoOutcomeFor(int16_t code);
// The sentence for a code.
std::string IoMessageFor(int16_t code);
