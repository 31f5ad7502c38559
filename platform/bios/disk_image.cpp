// Recognising a fixed-size VHD by its footer.
#include "platform/bios/disk_image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/pc.h"
#include "platform/run/end.h"

namespace {

uint64_t BigEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

bool ReadDiskImageLayout(int fd, DiskImageLayout& layout) {
  layout = DiskImageLayout{};
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size < 0) return false;
  layout.raw_bytes = uint64_t(size);
  if (size < 512) return true;
  uint8_t f[512];
  for (size_t done = 0; done < sizeof f;) {
    ssize_t n = pread(fd, f + done, sizeof f - done, size - 512 + off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;  // the image shrank meanwhile: no footer
    done += size_t(n);
  }
  if (std::memcmp(f, "conectix", 8) != 0) return true;
  // Fields are big-endian. The checksum is the ones' complement of the sum
  // of the footer's bytes, its own four left out.
  uint32_t sum = 0;
  for (size_t i = 0; i < sizeof f; ++i)
    if (i < 64 || i >= 68) sum += f[i];
  const uint32_t type = uint32_t(BigEndian(f + 60, 4));
  const uint64_t disk_bytes = BigEndian(f + 48, 8);
  // A footer that is not one, or whose disk is not the rest of the file,
  // could move the sectors the guard reads: the file is a raw image then.
  if (uint32_t(~sum) != uint32_t(BigEndian(f + 64, 4))) {
    layout.footer_ignored = "its checksum is wrong";
    return true;
  }
  if (type == 2 && disk_bytes != uint64_t(size) - 512) {
    layout.footer_ignored = "its disk size (" + std::to_string(disk_bytes) +
                            " bytes) is not the rest of the file (" +
                            std::to_string(uint64_t(size) - 512) + " bytes)";
    return true;
  }
  layout.vhd = true;
  layout.vhd_type = type;
  layout.raw_bytes = uint64_t(size) - 512;
  layout.cylinders = int(BigEndian(f + 56, 2));
  layout.heads = f[58];
  layout.sectors = f[59];
  return true;
}

void NoteIgnoredFooter(const std::string& device, const std::string& path,
                       const DiskImageLayout& layout) {
  if (layout.footer_ignored.empty()) return;
  if (!FirstNoteOf("ignored footer\n" + device + '\n' + path)) return;
  WriteHostLine(device + " " + path + ": the VHD footer at its end is not used (" +
                layout.footer_ignored + "): the whole file is taken as a raw image");
}

namespace fatfs {

void NoteImageWritten() { ThePc().image_writes.fetch_add(1, std::memory_order_relaxed); }

}  // namespace fatfs
