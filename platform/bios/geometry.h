// The geometry of a disk image that machine.toml leaves open, as the BIOS
// of a PC emulator takes it: read off the partition table of its master
// boot record.
#pragma once

#include <cstdint>

struct DiskGeometry {
  int heads = 16;
  int sectors = 63;
};

enum class GeometryGuess {
  kNoTable,     // no partition table (no 55AA mark, or no entry in use)
  kFound,       // a geometry of the list fits every entry
  kNoneAgrees,  // a table, but no geometry of the list fits it
};

// The first of 255/63, 240/63, 128/63, 64/63, 64/32, 32/63, 16/63 on which
// every partition entry's start and end CHS fields, where not clamped at
// cylinder 1023, address the sectors its LBA fields name. Otherwise
// geometry stays 16 heads and 63 sectors.
GeometryGuess GuessGeometry(const uint8_t mbr[512], DiskGeometry& geometry);
