// The geometry read off a partition table: a table of partition tables as
// the usual tools write them, each with the geometry it must give.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/bios/geometry.h"

namespace {

struct Entry {
  uint32_t start, count;
  // The CHS fields are packed for this geometry; cylinders above 1023 are
  // clamped to 1023/heads-1/sectors, as partitioning tools write them.
  int heads, sectors;
  uint8_t type = 0x06;
};

void PutChs(uint8_t* p, uint64_t lba, int heads, int sectors) {
  uint64_t cylinder = lba / uint64_t(heads * sectors);
  int head = int(lba / uint64_t(sectors) % uint64_t(heads));
  int sector = int(lba % uint64_t(sectors)) + 1;
  if (cylinder > 1023) {
    cylinder = 1023;
    head = heads - 1;
    sector = sectors;
  }
  p[0] = uint8_t(head);
  p[1] = uint8_t(uint64_t(sector) | ((cylinder >> 2) & 0xC0));
  p[2] = uint8_t(cylinder & 0xFF);
}

std::vector<uint8_t> Mbr(const std::vector<Entry>& entries, bool signature = true) {
  std::vector<uint8_t> mbr(512, 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    uint8_t* p = &mbr[446 + 16 * i];
    p[4] = e.type;
    PutChs(p + 1, e.start, e.heads, e.sectors);
    PutChs(p + 5, uint64_t(e.start) + e.count - 1, e.heads, e.sectors);
    for (int b = 0; b < 4; ++b) {
      p[8 + b] = uint8_t(e.start >> (8 * b));
      p[12 + b] = uint8_t(e.count >> (8 * b));
    }
  }
  if (signature) {
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
  }
  return mbr;
}

TEST(DiskGeometry, TakenFromThePartitionTable) {
  struct Case {
    const char* what;
    std::vector<uint8_t> mbr;
    GeometryGuess guess;
    int heads, sectors;
  };
  std::vector<uint8_t> zero_chs = Mbr({{2048, 20480, 255, 63}});
  for (size_t i : {1u, 2u, 3u, 5u, 6u, 7u}) zero_chs[446 + i] = 0;
  const Case cases[] = {
      {"no 55AA", Mbr({{63, 32193, 16, 63}}, false), GeometryGuess::kNoTable, 16, 63},
      {"no entry in use", Mbr({}), GeometryGuess::kNoTable, 16, 63},
      {"sfdisk on an image file", Mbr({{2048, 129024, 255, 63}}), GeometryGuess::kFound, 255, 63},
      {"the demo machine's disk", Mbr({{63, 32193, 16, 63}}), GeometryGuess::kFound, 16, 63},
      {"two partitions, 240 heads",
       Mbr({{63, 15057, 240, 63}, {15120, 30240, 240, 63}}), GeometryGuess::kFound, 240, 63},
      {"128 heads", Mbr({{63, 80577, 128, 63}}), GeometryGuess::kFound, 128, 63},
      {"64 heads 32 sectors", Mbr({{32, 65504, 64, 32}}), GeometryGuess::kFound, 64, 32},
      {"32 heads", Mbr({{63, 20097, 32, 63}}), GeometryGuess::kFound, 32, 63},
      // Beyond cylinder 1023 only the start says anything.
      {"end clamped at 1023", Mbr({{8064, 40000000, 128, 63}}), GeometryGuess::kFound, 128, 63},
      // A partition within the first track fits every geometry: the
      // first of the list wins.
      {"within the first track", Mbr({{0x3F, 0x3F, 255, 63}}), GeometryGuess::kFound, 255, 63},
      {"15 heads 17 sectors", Mbr({{17, 15283, 15, 17}}), GeometryGuess::kNoneAgrees, 16, 63},
      {"CHS fields left zero", zero_chs, GeometryGuess::kNoneAgrees, 16, 63},
      {"entries of two geometries", Mbr({{63, 15057, 240, 63}, {16128, 1008, 16, 63}}),
       GeometryGuess::kNoneAgrees, 16, 63},
  };
  for (const Case& c : cases) {
    DiskGeometry g{1, 1};
    EXPECT_EQ(GuessGeometry(c.mbr.data(), g), c.guess) << c.what;
    EXPECT_EQ(g.heads, c.heads) << c.what;
    EXPECT_EQ(g.sectors, c.sectors) << c.what;
  }
}

}  // namespace
