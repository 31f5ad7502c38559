// The search for the active partition and the decoding of its packed
// sector and cylinder bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bootguard/disk.h"

namespace {

// The first four bytes of a 16-byte table entry, in the order they lie on disk. The low six bits
// of packed are the sector; its top two bits are bits 8-9 of the cylinder.
struct Entry {
  uint8_t flag, head, packed, cylinder;
};

// A master boot record whose four table entries start with these bytes.
void FillTable(Sector& mbr, const std::vector<Entry>& entries) {
  mbr.fill(0xE5);  // nothing outside the table counts
  // All four slots are written, at offsets 446, 462, 478 and 494. Slots without a given entry
  // become zeros, so the 0xE5 fill cannot pass for a flag there.
  for (size_t i = 0; i < 4; ++i) {
    uint8_t* e = &mbr[446 + 16 * i];
    std::memset(e, 0, 16);
    if (i < entries.size()) {
      e[0] = entries[i].flag;
      e[1] = entries[i].head;
      e[2] = entries[i].packed;
      e[3] = entries[i].cylinder;
    }
  }
}

struct Case {
  const char* what;
  std::vector<Entry> entries;
  // Expected result. With no 0x80 flag in the table these are the fourth entry's values, so only
  // BootFlag tells a found partition from none.
  uint8_t flag, head, sector;
  uint16_t cylinder;
};

TEST(BootguardPartitionTest, FindsTheFirstActiveEntryAndDecodesItsAddress) {
  const Case cases[] = {
      {"cylinder 0, head 1, sector 1", {{0x80, 1, 0x01, 0x00}}, 0x80, 1, 1, 0},
      {"cylinder bits 8-9 in the packed byte",
       {{0x80, 3, 0xC1, 0x05}}, 0x80, 3, 1, 773},
      {"sector 63, cylinder 255", {{0x80, 0, 0x3F, 0xFF}}, 0x80, 0, 63, 255},
      {"highest address", {{0x80, 254, 0xFF, 0xFF}}, 0x80, 254, 63, 1023},
      {"only bit 6 set", {{0x80, 0, 0x41, 0x00}}, 0x80, 0, 1, 256},
      {"two active entries: the lower offset wins",
       {{0x00, 1, 0x01, 0x00}, {0x80, 2, 0x02, 0x10}, {0x80, 5, 0x05, 0x20}},
       0x80, 2, 2, 16},
      {"active entry last",
       {{0x00, 1, 0x01, 0x00}, {0x81, 1, 0x01, 0x00}, {0x7F, 1, 0x01, 0x00},
        {0x80, 9, 0x8A, 0x01}},
       0x80, 9, 10, 513},
      {"none active, empty fourth entry", {{0x00, 1, 0x01, 0x00}}, 0, 0, 0, 0},
      {"0x81 and 0x7F do not count; the fourth entry's bytes stand",
       {{0x81, 1, 0x01, 0x00}, {0x7F, 1, 0x01, 0x00}, {0x00, 1, 0x01, 0x00},
        {0x01, 7, 0xC3, 0x02}},
       0x01, 7, 3, 770},
  };
  for (const Case& c : cases) {
    Sector mbr;
    FillTable(mbr, c.entries);
    const PartitionStart p = ActivePartitionIn(mbr);
    EXPECT_EQ(p.BootFlag, c.flag) << c.what;
    EXPECT_EQ(p.StartHead, c.head) << c.what;
    EXPECT_EQ(p.StartSector, c.sector) << c.what;
    EXPECT_EQ(p.StartCylinder, c.cylinder) << c.what;
  }
}

// The decoding goes through binary digit texts; every pair of bytes must
// give the plain bit arithmetic.
TEST(BootguardPartitionTest, DecodingMatchesTheBitFieldsForEveryByte) {
  Sector mbr;
  // The entry stays active and first, so only the two address bytes vary over all 65536 pairs;
  // ASSERT stops at the first mismatch.
  for (int packed = 0; packed < 256; ++packed) {
    for (int cylinder = 0; cylinder < 256; ++cylinder) {
      FillTable(mbr, {{0x80, 0, static_cast<uint8_t>(packed),
                       static_cast<uint8_t>(cylinder)}});
      const PartitionStart p = ActivePartitionIn(mbr);
      ASSERT_EQ(p.StartSector, packed & 0x3F) << packed << "/" << cylinder;
      // Times 4 moves bits 6-7 up to bits 8-9: packed 0xC1 with cylinder byte 0x05 gives 192 * 4 +
      // 5 = 773, and sector 1.
      ASSERT_EQ(p.StartCylinder, (packed & 0xC0) * 4 + cylinder)
          << packed << "/" << cylinder;
    }
  }
}

}  // namespace
