// The runtime-error report of an unchecked failure.
#pragma once

#include <string>

// Ends the program with runtime error code: the console line "Runtime
// error N", a line on standard error, exit code N.
[[noreturn]] void RuntimeError(int code, const std::string& operation,
                               const std::string& dos_path,
                               const std::string& host_path);
