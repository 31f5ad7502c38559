// Whole transfers at an offset of a host file: the loops that take short
// reads and writes and interruptions, written once.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads all size bytes at offset; false with errno set, or with errno 0
// when the file ends before them.
bool PreadAll(int fd, void* buffer, size_t size, int64_t offset);
// Writes all size bytes at offset; false with errno set.
bool PwriteAll(int fd, const void* data, size_t size, int64_t offset);
