// Whole transfers at an offset of a host file.
#include "platform/bios/full_io.h"

#include <unistd.h>

#include <cerrno>

// Moves pointer, count and offset on together by what each call transferred, so a short transfer
// resumes at its next byte; a size of 0 succeeds without a call.
bool PreadAll(int fd, void* buffer, size_t size, int64_t offset) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file leaves errno as it was; a stale value would pass for a read error.
      if (n == 0) errno = 0;
      return false;
    }
    p += n;
    size -= size_t(n);
    offset += n;
  }
  return true;
}

bool PwriteAll(int fd, const void* data, size_t size, int64_t offset) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = pwrite(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno, and retrying it could loop for ever.
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= size_t(n);
    offset += n;
  }
  return true;
}
