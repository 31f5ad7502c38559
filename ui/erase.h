// Erasing a file, with a notice when that fails.
#pragma once

#include <string_view>

#include "ui/iotext.h"

// Clears the read-only, hidden and system attributes and erases the file;
// a failure is shown in a timed error box. The outcome of the erase.
IoOutcome EraseFile(std::string_view name);
