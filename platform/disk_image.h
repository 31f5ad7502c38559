// Disk image files: a raw image, or a fixed-size VHD (a raw image followed
// by a 512-byte footer that begins with "conectix"). The footer is read,
// never written.
#pragma once

#include <cstdint>

struct DiskImageLayout {
  bool vhd = false;         // the last 512 bytes are a VHD footer
  uint32_t vhd_type = 0;    // 2 fixed, 3 dynamic, 4 differencing
  uint64_t raw_bytes = 0;   // the part that holds the disk's sectors
  int cylinders = 0, heads = 0, sectors = 0;  // the footer's geometry
};

// Looks at an open image; false (errno set) when it cannot be read.
bool ReadDiskImageLayout(int fd, DiskImageLayout& layout);
