// The run's own host files: outputs opened without blocking, inputs read
// whole within a bound.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

// Opens an output file for writing anew without blocking on a FIFO that
// has no reader (a FIFO with one, a terminal or /dev/null are fine).
// Returns the descriptor, or -1 with errno set.
int OpenOutputFile(const std::filesystem::path& path);

// Reads a whole input file of at most max_bytes: a regular file, or a pipe
// or character device read until its end; never blocks on a FIFO without a
// writer. False with a message that ends in the reason.
bool ReadBoundedFile(const std::filesystem::path& path, size_t max_bytes,
                     bool regular_only, std::string& bytes, std::string& error);
// The same for an open descriptor (standard input).
bool ReadBoundedFd(int fd, size_t max_bytes, std::string& bytes,
                   std::string& error);

// The largest machine.toml and key script read, in bytes.
constexpr size_t kMaxMachineTomlBytes = 1 << 20;
constexpr size_t kMaxKeyScriptBytes = 1 << 20;
