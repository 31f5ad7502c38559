// PC BIOS services and I/O ports: the disk service of drive 0x80, the CMOS
// ports, the video mode, the mouse driver, warm start and restart, and the
// halted machine.
#pragma once

#include <cstdint>

// BIOS disk status bytes.
namespace disk_status {
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kWriteProtected = 0x03;
constexpr uint8_t kSectorNotFound = 0x04;
constexpr uint8_t kControllerFailure = 0x20;
constexpr uint8_t kTimeout = 0x80;
}  // namespace disk_status

// The disk service's functions and its one drive.
constexpr uint8_t kReadSectors = 2;
constexpr uint8_t kWriteSectors = 3;
constexpr uint8_t kFirstHardDisk = 0x80;

// BIOS disk service (INT 13h) for functions 2 (read) and 3 (write): count
// sectors at the CHS address, cylinder bits 8-9 in bits 6-7 of sector_field.
// Returns the status byte (AH on return).
uint8_t BiosDiskService(uint8_t function, uint8_t count, uint8_t cylinder_low,
                        uint8_t sector_field, uint8_t head, uint8_t drive,
                        uint8_t* buffer);

// I/O ports. A CMOS register number goes to the index port, and its value
// is read from or written to the data port right after it.
constexpr uint16_t kCmosIndexPort = 0x70;
constexpr uint16_t kCmosDataPort = 0x71;
void PortOut(uint16_t port, uint8_t value);
uint8_t PortIn(uint16_t port);

// BIOS video function 0Fh: the current video mode.
uint8_t BiosVideoMode();

// Mouse driver reset (function 0); the answer is not used.
void MouseReset();

// The BIOS warm-start word at 0040:0072.
void SetWarmStartWord(uint16_t value);
// Restart through the BIOS reset entry; does not return.
[[noreturn]] void BiosRestart();

// The endless stop of a halted machine; does not return.
[[noreturn]] void HaltMachine();
// The alarm has decided to halt the machine (its last notice still to be
// shown): from here on, however the run ends, its last line on standard
// error says how to repair on this host.
void NoteHaltAhead();
