// Disk image files: a raw image, or a fixed-size VHD (a raw image followed
// by a 512-byte footer that begins with "conectix"). The footer is read,
// never written, and used only when its checksum is right and, for a
// fixed-size VHD, its disk is the rest of the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

struct DiskImageLayout {
  bool vhd = false;         // the last 512 bytes are a VHD footer
  uint32_t vhd_type = 0;    // 2 fixed, 3 dynamic, 4 differencing
  uint64_t raw_bytes = 0;   // the part that holds the disk's sectors
  int cylinders = 0, heads = 0, sectors = 0;  // the footer's geometry
  // Why a footer that begins with "conectix" was not taken as one (the
  // whole file is then the raw image); empty otherwise.
  std::string footer_ignored;
};

// Looks at an open image; false (errno set) when it cannot be read.
bool ReadDiskImageLayout(int fd, DiskImageLayout& layout);

// One line on standard error, once per device and image in a process, when
// the layout ignored a footer: the whole file is then the raw image.
void NoteIgnoredFooter(const std::string& device, const std::string& path,
                       const DiskImageLayout& layout);

// ---- the formats of the emulators, through QEMU's block layer -------------

namespace fatfs {
class BlockCache;

// Every write to an image of the PC (the BIOS disk service, a drive) calls
// this: a FAT volume over the image then drops what it cached and checks
// its boot sector again at its next operation.
void NoteImageWritten();
}  // namespace fatfs

// The values of a `format` key: raw, vhd-fixed, and the formats below.
bool IsImageFormat(const std::string& format);
// qcow2, vdi, vmdk, vhdx and vpc (the dynamic VHD): read through qemu-nbd.
bool IsQemuFormat(const std::string& format);
// The emulator format whose signature the image's first bytes carry, or
// empty.
std::string SniffImageFormat(int fd);
// The image through qemu-nbd, the format given to it; one connection and
// one cache for the whole run, whoever asks (the BIOS and the drives in the
// image). writable tells whether it may be written. Null with a one-line
// reason: qemu-nbd or libnbd missing, the image refused by QEMU or locked
// by another program.
std::shared_ptr<fatfs::BlockCache> OpenQemuImage(const std::filesystem::path& path,
                                                 const std::string& format,
                                                 bool& writable, std::string& error);
// Writes back what every such image holds, and has it flushed; false with
// a one-line reason.
bool WriteBackQemuImages(std::string& error);
