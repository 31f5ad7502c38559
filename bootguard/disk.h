// Disk sectors through the BIOS disk service, and the partition table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The one register block for the BIOS disk service.
struct DiskRegisters {
  uint8_t function = 0;  // AH: 2 read, 3 write; on return the status
  uint8_t count = 0;     // AL
  uint8_t cylinder = 0;  // CH: bits 0-7 of the cylinder
  uint8_t sector = 0;    // CL: bits 0-5 sector, bits 6-7 cylinder bits 8-9
  uint8_t head = 0;      // DH
  uint8_t drive = 0;     // DL
  uint8_t* buffer = nullptr;
};

constexpr int kSectorBytes = 512;
using Sector = std::array<uint8_t, kSectorBytes>;

// The disk registers and the two sector buffers of the boot-area guards,
// for the run's whole duration.
struct BootDisk {
  DiskRegisters DiskRegs;
  Sector MbrBuffer{};
  Sector BootBuffer{};
};
// The status of the last call, kept in DiskRegs.
inline uint8_t DiskStatus(const BootDisk& disk) {
  return disk.DiskRegs.function;
}

constexpr uint8_t kActivePartition = 0x80;

struct PartitionStart {
  uint8_t BootFlag = 0;
  uint8_t StartHead = 0;
  uint8_t StartSector = 0;
  uint16_t StartCylinder = 0;
};

// Reads cylinder 0, head 0, sector 1 into MbrBuffer; a failure is reported
// on the console with its status.
void ReadMasterBoot(BootDisk& disk);
// Reads the master boot record again and returns the first active entry;
// BootFlag is not 0x80 when there is none.
PartitionStart FindActivePartition(BootDisk& disk);
// Into BootBuffer.
void ReadBootSector(BootDisk& disk, uint8_t head, uint8_t sector,
                    uint16_t cylinder);
// From MbrBuffer.
void WriteMasterBoot(BootDisk& disk);
// From BootBuffer.
void WriteBootSector(BootDisk& disk, uint8_t head, uint8_t sector,
                     uint16_t cylinder);

// The partition table search of FindActivePartition over a sector already
// in memory: the first entry marked 0x80, else the fourth entry's bytes.
PartitionStart ActivePartitionIn(const Sector& mbr);

// Backup files of one sector, shared by the two guards.

// Creates the file anew with the sector's 512 bytes and sets attributes
// 0x23. False when the file cannot be created or put in place; a failing
// write or close ends the program.
bool CreateSectorBackup(std::string_view path, const Sector& sector);
// Reads the 512 bytes of a backup file into buffer. A file that cannot be
// opened, or one shorter than a sector, is reported in an ErrorBox and
// gives false; the caller then neither compares nor writes.
bool ReadSectorBackup(std::string_view path, Sector& buffer);
// Whether any of the 512 bytes differ; always looks at all of them.
bool SectorsDiffer(const Sector& a, const Sector& b);
