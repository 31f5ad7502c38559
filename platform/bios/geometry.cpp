// The geometry guess from a master boot record's partition table.
#include "platform/bios/geometry.h"

#include "platform/bios/le_bytes.h"

namespace {

constexpr DiskGeometry kCandidates[] = {
    {255, 63}, {240, 63}, {128, 63}, {64, 63}, {64, 32}, {32, 63}, {16, 63},
};

// A CHS field of a partition entry: head, sector and cylinder bits packed
// in three bytes.
struct Chs {
  int cylinder, head, sector;
};
Chs Unpack(const uint8_t* p) {
  return {p[2] | (p[1] & 0xC0) << 2, p[0], p[1] & 0x3F};
}

// A field at cylinder 1023 stands for "beyond what CHS reaches" and says
// nothing about the geometry.
bool Agrees(const Chs& chs, uint64_t lba, const DiskGeometry& g) {
  if (chs.cylinder == 1023) return true;
  if (chs.sector < 1 || chs.sector > g.sectors || chs.head >= g.heads) return false;
  const uint64_t at =
      (uint64_t(chs.cylinder) * uint64_t(g.heads) + uint64_t(chs.head)) * uint64_t(g.sectors) +
      uint64_t(chs.sector) - 1;
  return at == lba;
}

}  // namespace

GeometryGuess GuessGeometry(const uint8_t mbr[512], DiskGeometry& geometry) {
  geometry = DiskGeometry{};
  if (mbr[510] != 0x55 || mbr[511] != 0xAA) return GeometryGuess::kNoTable;
  bool any = false;
  for (int i = 0; i < 4; ++i) any = any || mbr[446 + 16 * i + 4] != 0;
  if (!any) return GeometryGuess::kNoTable;
  for (const DiskGeometry& g : kCandidates) {
    bool fits = true;
    for (int i = 0; i < 4 && fits; ++i) {
      const uint8_t* e = mbr + 446 + 16 * i;
      if (e[4] == 0) continue;  // an unused entry
      const uint64_t start = Get32(e + 8), count = Get32(e + 12);
      fits = Agrees(Unpack(e + 1), start, g) &&
             (count == 0 || Agrees(Unpack(e + 5), start + count - 1, g));
    }
    if (fits) {
      geometry = g;
      return GeometryGuess::kFound;
    }
  }
  return GeometryGuess::kNoneAgrees;
}
