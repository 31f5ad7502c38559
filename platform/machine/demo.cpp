// The demo machine: a 16 MiB disk image with one FAT16 partition, a CMOS
// image of today's date, a diskette image, machine.toml, and the drives.
#include "platform/machine/demo.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/bios/full_io.h"
#include "platform/bios/le_bytes.h"
#include "platform/machine/machine.h"
#include "platform/machine/password.h"
#include "platform/machine/password_hash.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDemoHeads = 16;
constexpr int kDemoSectors = 63;
constexpr int64_t kDemoDiskBytes = 16 * 1024 * 1024;
constexpr int kSector = 512;

// Bytes of an image at an offset.
struct ImagePiece {
  const uint8_t* data;
  size_t size;
  off_t offset;
};

// Creates the image file anew, size bytes of zeros but for the pieces, and
// has it reach the disk; false with a message.
bool WriteNewImage(const fs::path& path, off_t size, const std::vector<ImagePiece>& pieces,
                   std::string& error) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = "cannot create " + path.string() + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ftruncate(fd, size) == 0;
  for (size_t i = 0; ok && i < pieces.size(); ++i)
    ok = PwriteAll(fd, pieces[i].data, pieces[i].size, pieces[i].offset);
  ok = ok && fsync(fd) == 0;
  const int saved = errno;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    error = "cannot write " + path.string() + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

// A real-mode stub loaded at 0000:7C00 that prints a message through the
// BIOS teletype and halts. origin: its offset in the sector.
void PutMessageStub(uint8_t* sector, int origin, const char* message) {
  static const uint8_t kCode[] = {
      0xFA,              // cli
      0x31, 0xC0,        // xor ax, ax
      0x8E, 0xD8,        // mov ds, ax
      0x8E, 0xD0,        // mov ss, ax
      0xBC, 0x00, 0x7C,  // mov sp, 7C00h
      0xFB,              // sti
      0xFC,              // cld
      0xBE, 0x00, 0x00,  // mov si, message (patched)
      0xAC,              // next: lodsb
      0x84, 0xC0,        // test al, al
      0x74, 0x09,        // jz stop
      0xB4, 0x0E,        // mov ah, 0Eh
      0xBB, 0x07, 0x00,  // mov bx, 0007h
      0xCD, 0x10,        // int 10h
      0xEB, 0xF2,        // jmp next
      0xF4,              // stop: hlt
      0xEB, 0xFD,        // jmp stop
  };
  uint8_t* p = sector + origin;
  std::memcpy(p, kCode, sizeof kCode);
  Put16(p + 13, static_cast<uint16_t>(0x7C00 + origin + int{sizeof kCode}));
  std::memcpy(p + sizeof kCode, message, std::strlen(message) + 1);
}

// The fields of a FAT12 or FAT16 boot sector (fewer than 65536 sectors)
// that differ between the demo's disk and diskette.
struct BootFields {
  uint8_t per_cluster;
  uint16_t reserved;
  uint8_t fats;
  uint16_t root_entries;
  uint16_t total;
  uint8_t media;
  uint16_t fat_sectors;
  uint16_t sectors, heads;
  uint32_t hidden;
  uint8_t drive;
  uint32_t serial;
  const char* fs_type;  // 8 characters
};

// A boot sector with the extended parameter block and a stub that says it
// starts no system.
std::vector<uint8_t> FatBootSector(const BootFields& f) {
  std::vector<uint8_t> boot(kSector, 0);
  boot[0] = 0xEB;
  boot[1] = 0x3C;
  boot[2] = 0x90;
  std::memcpy(&boot[3], "KVARDELO", 8);
  Put16(&boot[11], kSector);
  boot[13] = f.per_cluster;
  Put16(&boot[14], f.reserved);
  boot[16] = f.fats;
  Put16(&boot[17], f.root_entries);
  Put16(&boot[19], f.total);
  boot[21] = f.media;
  Put16(&boot[22], f.fat_sectors);
  Put16(&boot[24], f.sectors);
  Put16(&boot[26], f.heads);
  Put32(&boot[28], f.hidden);
  boot[36] = f.drive;
  boot[38] = 0x29;  // extended boot signature
  Put32(&boot[39], f.serial);
  std::memcpy(&boot[43], "NO NAME    ", 11);
  std::memcpy(&boot[54], f.fs_type, 8);
  PutMessageStub(boot.data(), 62, "Not a system disk.\r\n");
  boot[510] = 0x55;
  boot[511] = 0xAA;
  return boot;
}

// Packs a CHS address into the three bytes of a partition entry.
void PutChs(uint8_t* p, int64_t lba) {
  const int64_t cylinder = lba / (kDemoHeads * kDemoSectors);
  const int head = static_cast<int>((lba / kDemoSectors) % kDemoHeads);
  const int sector = static_cast<int>(lba % kDemoSectors + 1);
  p[0] = static_cast<uint8_t>(head);
  p[1] = static_cast<uint8_t>(sector | ((cylinder >> 2) & 0xC0));
  p[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

// 16 MiB, 16 heads x 63 sectors: the MBR with one active FAT16 partition
// from cylinder 0, head 1, sector 1 (LBA 63) to the end of the last whole
// cylinder, a FAT16 boot sector, two FATs and an empty root directory.
bool WriteDemoDisk(const fs::path& path, std::string& error) {
  const int64_t per_cylinder = kDemoHeads * kDemoSectors;
  const int64_t cylinders = kDemoDiskBytes / kSector / per_cylinder;
  const uint32_t start = kDemoSectors;  // cylinder 0, head 1, sector 1
  const uint32_t end = static_cast<uint32_t>(cylinders * per_cylinder - 1);
  const uint32_t total = end - start + 1;

  // FAT16 layout: 4 sectors a cluster; the FAT is grown until it covers
  // every cluster of the data area that remains.
  const unsigned per_cluster = 4, reserved = 1, fats = 2, root_entries = 512;
  const unsigned root_sectors = root_entries * 32 / kSector;
  unsigned fat_sectors = 1;
  for (;;) {
    unsigned data = total - reserved - fats * fat_sectors - root_sectors;
    unsigned clusters = data / per_cluster;
    if ((clusters + 2) * 2 <= fat_sectors * kSector) break;
    ++fat_sectors;
  }

  uint8_t id[4];
  randombytes_buf(id, sizeof id);

  std::vector<uint8_t> mbr(kSector, 0);
  PutMessageStub(mbr.data(), 0,
                 "KVARDELO demo disk: no operating system.\r\n");
  std::memcpy(&mbr[440], id, 4);  // disk signature
  uint8_t* entry = &mbr[446];
  entry[0] = 0x80;                // active
  PutChs(entry + 1, start);
  entry[4] = 0x04;                // FAT16, fewer than 32 MiB
  PutChs(entry + 5, end);
  Put32(entry + 8, start);
  Put32(entry + 12, total);
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  const std::vector<uint8_t> boot = FatBootSector({.per_cluster = per_cluster,
                                                   .reserved = reserved,
                                                   .fats = fats,
                                                   .root_entries = root_entries,
                                                   .total = static_cast<uint16_t>(total),
                                                   .media = 0xF8,  // fixed disk
                                                   .fat_sectors = static_cast<uint16_t>(fat_sectors),
                                                   .sectors = kDemoSectors,
                                                   .heads = kDemoHeads,
                                                   .hidden = start,
                                                   .drive = 0x80,
                                                   .serial = Get32(id),
                                                   .fs_type = "FAT16   "});

  std::vector<uint8_t> fat(kSector, 0);
  Put16(&fat[0], 0xFFF8);  // media byte entry
  Put16(&fat[2], 0xFFFF);  // end of chain, volume clean

  std::vector<ImagePiece> pieces = {{mbr.data(), kSector, 0},
                                     {boot.data(), kSector, off_t{start} * kSector}};
  for (unsigned i = 0; i < fats; ++i)
    pieces.push_back({fat.data(), kSector, (off_t{start} + reserved + i * fat_sectors) * kSector});
  return WriteNewImage(path, kDemoDiskBytes, pieces, error);
}

uint8_t Bcd(int v) { return static_cast<uint8_t>((v / 10) << 4 | (v % 10)); }

// The CMOS of a 386 with 640 KiB base and 3 MiB extended memory, one
// 1.44 MB diskette drive and a user-type hard disk of the demo geometry,
// its clock set to the host's local time.
std::string DemoCmos() {
  uint8_t c[64] = {};
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  const int year = tm.tm_year + 1900;
  c[0x00] = Bcd(tm.tm_sec);
  c[0x02] = Bcd(tm.tm_min);
  c[0x04] = Bcd(tm.tm_hour);
  c[0x06] = static_cast<uint8_t>(tm.tm_wday + 1);  // 1 = Sunday
  c[0x07] = Bcd(tm.tm_mday);
  c[0x08] = Bcd(tm.tm_mon + 1);
  c[0x09] = Bcd(year % 100);
  c[0x0A] = 0x26;  // 32.768 kHz time base, 1024 Hz rate
  c[0x0B] = 0x02;  // 24-hour, BCD
  c[0x0C] = 0x00;
  c[0x0D] = 0x80;  // battery good
  c[0x0E] = 0x00;  // diagnostics passed
  c[0x0F] = 0x00;  // normal shutdown
  c[0x10] = 0x40;  // A: 1.44 MB, B: none
  c[0x12] = 0xF0;  // disk 0: type in 0x19
  c[0x14] = 0x01;  // one diskette drive, VGA
  c[0x15] = 0x80;  // 640 KiB base memory
  c[0x16] = 0x02;
  c[0x17] = 0x00;  // 3072 KiB extended memory
  c[0x18] = 0x0C;
  c[0x19] = 47;    // user-defined type
  c[0x1B] = 32;    // cylinders
  c[0x1C] = 0;
  c[0x1D] = kDemoHeads;
  c[0x1E] = 0xFF;  // no write precompensation
  c[0x1F] = 0xFF;
  c[0x20] = 0x08;  // more than 8 heads
  c[0x21] = 32;    // landing zone
  c[0x22] = 0;
  c[0x23] = kDemoSectors;
  unsigned sum = 0;
  for (int i = 0x10; i <= 0x2D; ++i) sum += c[i];
  c[0x2E] = (sum >> 8) & 0xFF;
  c[0x2F] = sum & 0xFF;
  c[0x30] = 0x00;  // extended memory as found by the POST
  c[0x31] = 0x0C;
  c[0x32] = Bcd(year / 100);
  return std::string(reinterpret_cast<char*>(c), sizeof c);
}

// A 1.44 MB diskette image holding an empty FAT12 file system: 80
// cylinders, 2 heads, 18 sectors, 224 root entries, one sector a cluster.
bool WriteDemoDiskette(const fs::path& path, std::string& error) {
  constexpr unsigned total = 2880, fat_sectors = 9, fats = 2, root_entries = 224;
  const std::vector<uint8_t> boot = FatBootSector(
      {.per_cluster = 1,
       .reserved = 1,
       .fats = fats,
       .root_entries = root_entries,
       .total = total,
       .media = 0xF0,  // 3.5-inch diskette
       .fat_sectors = fat_sectors,
       .sectors = 18,
       .heads = 2,
       .hidden = 0,
       .drive = 0x00,
       .serial = static_cast<uint32_t>(time(nullptr)) ^ 0xA5A5F00Du,
       .fs_type = "FAT12   "});
  const uint8_t fat[3] = {0xF0, 0xFF, 0xFF};  // media byte entry, end mark

  std::vector<ImagePiece> pieces = {{boot.data(), kSector, 0}};
  for (unsigned i = 0; i < fats; ++i)
    pieces.push_back({fat, sizeof fat, off_t{1 + i * fat_sectors} * kSector});
  return WriteNewImage(path, off_t{total} * kSector, pieces, error);
}

std::string DemoMachineToml(const std::string& hash, bool image_drives) {
  const std::string drives =
      image_drives ? "[drives.C]\n"
                     "image = \"disk.img\"      # a disk image with an MBR: the drive is one of its partitions\n"
                     "partition = 1           # 1-4, the primary partition; 0 = the image is one file system\n"
                     "format = \"raw\"\n"
                     "\n"
                     "[drives.A]\n"
                     "image = \"a.img\"         # a 1.44 MB diskette image\n"
                     "partition = 0\n"
                     "format = \"raw\"\n"
                     "inserted = true         # false: drive A: holds no diskette\n"
                     "write_protected = false\n"
                   : "[drives.C]\n"
                     "path = \"c\"\n"
                     "\n"
                     "[drives.A]\n"
                     "path = \"a\"\n"
                     "inserted = true         # false: drive A: holds no diskette\n"
                     "write_protected = false\n";
  return
      "[disk]\n"
      "image = \"disk.img\"      # raw image or block device of BIOS drive 0x80\n"
      "format = \"raw\"          # raw | vhd-fixed | qcow2 | vdi | vmdk | vhdx | vpc\n"
      "heads = 16              # geometry for CHS addressing:\n"
      "sectors = 63            # LBA = (cylinder * heads + head) * sectors + sector - 1\n"
      "write_protected = false\n"
      "\n"
      "[cmos]\n"
      "image = \"cmos.bin\"      # at least 64 bytes; register i is byte i (raw NVRAM dump)\n"
      "\n" + drives +
      "\n"
      "[dos]\n"
      "cwd = 'C:\\'            # the current drive and directory at start\n"
      "\n"
      "[env]\n"
      "COMSPEC = 'C:\\COMMAND.COM'\n"
      "\n"
      "[security]\n"
      "restore_password = \"" + hash + "\"   # a password hash, never the password\n";
}

}  // namespace

bool InitMachine(const fs::path& dir, std::string& error, bool image_drives) {
  std::error_code ec;
  bool created_dir = false;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) {
      error = dir.string() + " exists and is not a folder";
      return false;
    }
    if (!fs::is_empty(dir, ec)) {
      error = dir.string() + " is not empty; a new machine needs a missing or "
              "empty folder";
      return false;
    }
  } else {
    if (!fs::create_directories(dir, ec)) {
      error = "cannot create " + dir.string() + ": " + ec.message();
      return false;
    }
    created_dir = true;
  }

  std::string hash;
  std::string toml_error;
  bool ok = HashPassword(kShippedRestorePassword, hash, error) &&
            WriteDemoDisk(dir / "disk.img", error);
  if (ok) {
    ok = WriteFileAtomically(dir / "cmos.bin", DemoCmos(), error) &&
         WriteFileAtomically(dir / kMachineFile, DemoMachineToml(hash, image_drives), error);
  }
  if (ok && image_drives) ok = WriteDemoDiskette(dir / "a.img", error);
  if (ok && !image_drives &&
      (!fs::create_directory(dir / "c", ec) || !fs::create_directory(dir / "a", ec))) {
    error = "cannot create the drive folders in " + dir.string() + ": " +
            ec.message();
    ok = false;
  }
  if (!ok) {
    // Leave the folder as it was found.
    if (created_dir) {
      fs::remove_all(dir, ec);
    } else {
      for (const auto& e : fs::directory_iterator(dir, ec))
        fs::remove_all(e.path(), ec);
    }
  }
  return ok;
}
