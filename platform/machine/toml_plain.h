// A quick reader for the plain TOML that machine.toml and state.toml are
// written in: table headers of bare keys, and bare keys with a string, a
// whole number or a truth value, with comments and blank lines between.
// Any other text is left to the full parser (which also gives the message
// for a text that is not TOML).
#pragma once

#include <string_view>

#include "platform/machine/toml.h"

// Reads text into out as the full parser would (the same tables, values
// and key positions) and returns true; false when the text uses anything
// beyond the plain form, or is not TOML; out is then unspecified.
bool ParsePlainToml(std::string_view text, toml::table& out);
