// Recognising a fixed-size VHD by its footer.
#include "platform/disk_image.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

// Leaves the descriptor's offset at the end of the file; true with vhd false means a plain raw
// image.
bool ReadDiskImageLayout(int fd, DiskImageLayout& layout) {
  layout = DiskImageLayout{};
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) return false;
  layout.raw_bytes = uint64_t(size);
  if (size < 512) return true;
  uint8_t f[512];
  for (size_t done = 0; done < sizeof f;) {
    // A short read resumes where it stopped: after 200 bytes, the next call asks for 312.
    ssize_t n = pread(fd, f + done, sizeof f - done, size - 512 + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;  // the image shrank meanwhile: no footer
    done += size_t(n);
  }
  if (std::memcmp(f, "conectix", 8) != 0) return true;
  // Fields are big-endian.
  layout.vhd = true;
  // Reported unchecked: a dynamic image also gets vhd set.
  layout.vhd_type = uint32_t(f[60]) << 24 | uint32_t(f[61]) << 16 |
                    uint32_t(f[62]) << 8 | f[63];
  // The footer holds no sectors: a 1049088-byte file leaves 1048576.
  layout.raw_bytes = uint64_t(size) - 512;
  layout.cylinders = f[56] << 8 | f[57];
  layout.heads = f[58];
  layout.sectors = f[59];
  return true;
}
