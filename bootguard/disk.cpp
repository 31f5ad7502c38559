// Disk sectors through the BIOS disk service, and the search for the active
// partition in the master boot record's partition table.
#include "bootguard/disk.h"

#include <string>
#include <string_view>

#include "platform/bios/bios.h"
#include "platform/console/console.h"
#include "ui/boxes.h"
#include "util/radix.h"

namespace {

constexpr int kPartitionTable = 446;
constexpr int kEntryBytes = 16;
constexpr int kEntries = 4;

// One sector of drive 0x80 at a full ten-bit cylinder address: bits 8-9 of
// the cylinder travel in bits 6-7 of the sector field.
void CallDiskService(DiskRegisters& DiskRegs, uint8_t function, uint8_t head,
                     uint8_t sector, uint16_t cylinder, Sector& buffer) {
  DiskRegs.function = function;
  DiskRegs.count = 1;
  DiskRegs.cylinder = static_cast<uint8_t>(cylinder & 0xFF);
  DiskRegs.sector =
      static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 2) & 0xC0));
  DiskRegs.head = head;
  DiskRegs.drive = kFirstHardDisk;
  DiskRegs.buffer = buffer.data();
  DiskRegs.function =
      BiosDiskService(DiskRegs.function, DiskRegs.count, DiskRegs.cylinder,
                      DiskRegs.sector, DiskRegs.head, DiskRegs.drive,
                      DiskRegs.buffer);
}

// A byte as eight binary digits, bit 7 first.
std::string EightBinaryDigits(uint8_t value) {
  std::string digits = DecimalToBinary(std::to_string(value));
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return digits;
}

}  // namespace

void ReadMasterBoot(BootDisk& disk) {
  CallDiskService(disk.DiskRegs, kReadSectors, 0, 1, 0, disk.MbrBuffer);
  if (DiskStatus(disk) == 0) return;
  Write("Chyba cteni MBRsectoru cislo: " + std::to_string(DiskStatus(disk)));
  ThreeBells();
  WriteLn();
  Delay(2000);
}

PartitionStart ActivePartitionIn(const Sector& mbr) {
  const uint8_t* entry = nullptr;
  for (int i = 0; i < kEntries; ++i) {
    entry = &mbr[static_cast<size_t>(kPartitionTable + i * kEntryBytes)];
    if (entry[0] == kActivePartition) break;
  }
  // With no active entry the fourth entry's bytes stand; its indicator
  // tells the caller that there is none.
  PartitionStart start;
  start.BootFlag = entry[0];
  start.StartHead = entry[1];

  // The packed byte holds the sector in bits 0-5 and cylinder bits 8-9 in
  // bits 6-7; taken apart as binary digit texts.
  const std::string packed = EightBinaryDigits(entry[2]);
  start.StartSector = static_cast<uint8_t>(
      DecimalTextValue(BinaryToDecimal(packed.substr(2, 6))));
  const std::string cylinder = packed.substr(0, 2) + EightBinaryDigits(entry[3]);
  start.StartCylinder =
      static_cast<uint16_t>(DecimalTextValue(BinaryToDecimal(cylinder)));
  return start;
}

PartitionStart FindActivePartition(BootDisk& disk) {
  // A failed read has shown its own line; the search then runs over what
  // the buffer holds. Callers about to write test DiskStatus themselves.
  ReadMasterBoot(disk);
  return ActivePartitionIn(disk.MbrBuffer);
}

void ReadBootSector(BootDisk& disk, uint8_t head, uint8_t sector,
                    uint16_t cylinder) {
  CallDiskService(disk.DiskRegs, kReadSectors, head, sector, cylinder,
                  disk.BootBuffer);
}

void WriteMasterBoot(BootDisk& disk) {
  CallDiskService(disk.DiskRegs, kWriteSectors, 0, 1, 0, disk.MbrBuffer);
}

void WriteBootSector(BootDisk& disk, uint8_t head, uint8_t sector,
                     uint16_t cylinder) {
  CallDiskService(disk.DiskRegs, kWriteSectors, head, sector, cylinder,
                  disk.BootBuffer);
}
