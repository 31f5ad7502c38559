// A few small DOS programs for the C: of a demo machine, made here byte by
// byte, so that a checksum run on a fresh demo machine has something to
// check. Each one prints a line and ends. They go into C:'s folder, or into
// the FAT partition of the disk image when C: lives there.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bios/disk_image.h"
#include "platform/dos.h"
#include "platform/dos/fat_volume.h"
#include "platform/machine/demo.h"
#include "platform/machine/machine.h"

namespace fs = std::filesystem;

namespace {

// A .COM program: loaded at offset 0x100, prints text with DOS function 9
// and ends with function 0x4C.
std::string ComProgram(const std::string& text) {
  const uint16_t message = 0x100 + 12;  // the code below is 12 bytes
  std::string p;
  p += "\xB4\x09";                                         // mov ah, 9
  p += '\xBA';                                             // mov dx, message
  p += static_cast<char>(message & 0xFF);
  p += static_cast<char>(message >> 8);
  p += "\xCD\x21";                                         // int 21h
  p += std::string("\xB8\x00\x4C", 3);                     // mov ax, 4C00h
  p += "\xCD\x21";                                         // int 21h
  p += '\x90';                                             // nop
  p += text + "\r\n$";
  return p;
}

// An .EXE program: a one-paragraph-aligned MZ header of 32 bytes, then
// code that sets DS to its own segment, prints text and ends.
std::string ExeProgram(const std::string& text) {
  std::string code;
  code += "\x0E\x1F";                                      // push cs; pop ds
  code += "\xB4\x09";                                      // mov ah, 9
  code += std::string("\xBA\x0E\x00", 3);                  // mov dx, 000Eh
  code += "\xCD\x21";                                      // int 21h
  code += std::string("\xB8\x00\x4C", 3);                  // mov ax, 4C00h
  code += "\xCD\x21";                                      // int 21h
  code += '\x90';                                          // nop (to 14 bytes)
  code += text + "\r\n$";

  const size_t header = 32;
  const size_t size = header + code.size();
  std::string h(header, '\0');
  auto put16 = [&](size_t at, size_t v) {
    h[at] = static_cast<char>(v & 0xFF);
    h[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  h[0] = 'M';
  h[1] = 'Z';
  put16(2, size % 512);             // bytes in the last page
  put16(4, (size + 511) / 512);     // pages
  put16(6, 0);                      // relocations
  put16(8, header / 16);            // header paragraphs
  put16(10, 0x10);                  // minimum extra paragraphs
  put16(12, 0xFFFF);                // maximum extra paragraphs
  put16(14, 0);                     // SS
  put16(16, 0x200);                 // SP
  put16(18, 0);                     // checksum
  put16(20, 0);                     // IP
  put16(22, 0);                     // CS
  put16(24, 0x1C);                  // relocation table offset
  return h + code;
}

}  // namespace

namespace {

struct DemoProgram {
  const char* path;  // '/' between folder and name
  std::string bytes;
};

std::vector<DemoProgram> DemoPrograms() {
  return {
      {"HELLO.COM", ComProgram("Ahoj, svete!")},
      {"DATUM.COM", ComProgram("Dnes je hezky den.")},
      {"NASTROJE/SOUCET.EXE", ExeProgram("Soucet: 42")},
      {"NASTROJE/VYPIS.COM", ComProgram("Vypis je prazdny.")},
  };
}

bool WriteIntoFolder(const fs::path& c_dir, std::string& error) {
  std::error_code ec;
  if (!fs::is_directory(c_dir, ec)) {
    error = "the demo programs need drive C: (" + c_dir.string() + ")";
    return false;
  }
  for (const DemoProgram& p : DemoPrograms()) {
    const fs::path path = c_dir / p.path;
    fs::create_directories(path.parent_path(), ec);
    if (!WriteFileAtomically(path, p.bytes, error)) return false;
  }
  return true;
}

// The host's local time now, as a directory entry holds it.
fatfs::FatStamp HostStamp() {
  const time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  const int year = std::clamp(tm.tm_year + 1900, 1980, 2107);
  fatfs::FatStamp t;
  t.date = static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  t.time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  t.tenths = static_cast<uint8_t>((tm.tm_sec % 2) * 100);
  return t;
}

// Into the FAT file system of the image's first partition, through the
// same engine as the drive of a run.
bool WriteIntoImage(const fs::path& image, std::string& error) {
  const int fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + image.string() + ": " + std::strerror(errno);
    return false;
  }
  DiskImageLayout layout;
  if (!ReadDiskImageLayout(fd, layout)) {
    error = "cannot read " + image.string() + ": " + std::strerror(errno);
    close(fd);
    return false;
  }
  fatfs::FatVolumeOptions o;
  o.fd = fd;
  o.partition = 1;
  o.image_bytes = layout.raw_bytes;
  o.clock = HostStamp;
  int16_t result = 0;
  {
    fatfs::FatVolume volume(std::move(o));
    for (const DemoProgram& p : DemoPrograms()) {
      std::string dos_path = p.path;
      std::replace(dos_path.begin(), dos_path.end(), '/', '\\');
      const size_t folder = dos_path.rfind('\\');
      if (folder != std::string::npos) {
        fatfs::FatEntry entry;
        if (volume.Stat(dos_path.substr(0, folder), entry) != 0)
          result = volume.MakeDir(dos_path.substr(0, folder));
      }
      fatfs::FatFile file;
      if (result == 0) result = volume.Create(dos_path, kAttrArchive, file);
      if (result == 0)
        result = volume.Write(file, 0, p.bytes.data(), static_cast<uint32_t>(p.bytes.size()));
      if (result != 0) break;
    }
  }
  const bool synced = fsync(fd) == 0;
  close(fd);
  if (result != 0 || !synced) {
    error = "cannot write the demo programs into " + image.string() +
            (result != 0 ? ": DOS error " + std::to_string(result) : std::string(": ") + std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool WriteDemoPrograms(const fs::path& machine_dir, bool image_drives, std::string& error) {
  return image_drives ? WriteIntoImage(machine_dir / "disk.img", error)
                      : WriteIntoFolder(machine_dir / "c", error);
}
