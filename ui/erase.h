// Erasing a file, with a notice when that fails.
#pragma once

#include <string_view>

// Clears the read-only, hidden and system attributes and erases the file;
// the outcome is left in LastIoError and LastIoMessage, and a failure is
// shown in a timed error box.
void EraseFile(std::string_view name);
