// Disk sectors through the BIOS disk service, and the partition table.
#pragma once

#include <cstdint>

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
extern DiskRegisters DiskRegs;
// The status of the last call, kept in DiskRegs.
inline uint8_t DiskStatus() { return DiskRegs.function; }

extern uint8_t MbrBuffer[512];
extern uint8_t BootBuffer[512];

struct PartitionStart {
  uint8_t BootFlag = 0;
  uint8_t StartHead = 0;
  uint8_t StartSector = 0;
  uint16_t StartCylinder = 0;
};

void ReadMasterBoot();
PartitionStart FindActivePartition();
void ReadBootSector(uint8_t head, uint8_t sector, uint16_t cylinder);
void WriteMasterBoot();
void WriteBootSector(uint8_t head, uint8_t sector, uint16_t cylinder);
