// The restore password: a setting of the machine, kept only as a password
// hash. The typed text is never stored, logged or shown.
#pragma once

#include <string_view>

// True when the typed text is exactly the restore password.
bool IsRestorePassword(std::string_view typed);
