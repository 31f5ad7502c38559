// The 19-byte record of kvarde.chk, the byte sum, the interval argument
// and the report line of a changed file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "checksums/database.h"
#include "checksums/mismatch.h"
#include "checksums/run.h"

namespace {

// Takes ints so that character literals and values up to 0xFF can share one braced list without
// narrowing errors; the cast keeps the low 8 bits of each.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// One record and its exact 19 bytes: the name length at 0, twelve name bytes at 1, the size at 13
// and the sum at 17. 51248 is 0xC830, so it is stored as 0x30, 0xC8.
struct RecordCase {
  ChecksumRecord record;
  std::vector<uint8_t> bytes;
};

TEST(ChecksumsRecordTest, EncodesLittleEndianWithZerosAfterTheName) {
  const RecordCase cases[] = {
      {{"", 0, 0}, Bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  //
                          0, 0, 0, 0, 0, 0})},
      {{"A.COM", 1, 2},
       Bytes({5, 'A', '.', 'C', 'O', 'M', 0, 0, 0, 0, 0, 0, 0,  //
              1, 0, 0, 0, 2, 0})},
      {{"FORMAT.COM", 0x12345678, 0xABCD},
       Bytes({10, 'F', 'O', 'R', 'M', 'A', 'T', '.', 'C', 'O', 'M', 0, 0,  //
              0x78, 0x56, 0x34, 0x12, 0xCD, 0xAB})},
      {{"COMMAND1.EXE", -1, 65535},
       Bytes({12, 'C', 'O', 'M', 'M', 'A', 'N', 'D', '1', '.', 'E', 'X', 'E',
              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {{"X.EXE", INT32_MIN, 51248},
       Bytes({5, 'X', '.', 'E', 'X', 'E', 0, 0, 0, 0, 0, 0, 0,  //
              0x00, 0x00, 0x00, 0x80, 0x30, 0xC8})},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.record.Name);
    uint8_t out[19];
    // Prefilled with a value other than zero, so a padding byte that the encoder leaves unwritten
    // shows up in the comparison.
    std::fill(std::begin(out), std::end(out), 0xEE);
    EncodeChecksumRecord(c.record, out);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 19), c.bytes);

    // Decodes the expected bytes, not the encoder's output, so matching mistakes in both
    // directions cannot cancel out.
    ChecksumRecord back = DecodeChecksumRecord(c.bytes.data());
    EXPECT_EQ(back.Name, c.record.Name);
    EXPECT_EQ(back.Size, c.record.Size);
    EXPECT_EQ(back.Sum, c.record.Sum);
  }
}

TEST(ChecksumsRecordTest, NameIsCutToTwelveCharacters) {
  uint8_t out[19];
  EncodeChecksumRecord({"ABCDEFGHIJKLMNOP", 7, 9}, out);
  EXPECT_EQ(out[0], 12);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), 12),
            "ABCDEFGHIJKL");
  // The size and sum still start at 13 and 17; a name written past twelve characters would have
  // run over them.
  EXPECT_EQ(out[13], 7);
  EXPECT_EQ(out[17], 9);
}

TEST(ChecksumsRecordTest, DecodeIgnoresBytesPastTheLength) {
  // The length says 3, so x, y, z and 1 to 6 are leftovers inside the twelve-byte name field and
  // must not reach the name.
  std::vector<uint8_t> rec = Bytes({3, 'A', '.', 'C', 'x', 'y', 'z', 1, 2, 3,
                                    4, 5, 6, 10, 0, 0, 0, 20, 0});
  ChecksumRecord r = DecodeChecksumRecord(rec.data());
  EXPECT_EQ(r.Name, "A.C");
  EXPECT_EQ(r.Size, 10);
  EXPECT_EQ(r.Sum, 20);
}

TEST(ChecksumsRecordTest, OverlongLengthByteMatchesNoDosName) {
  std::vector<uint8_t> rec = Bytes({200, 'A', 'B', 'C', 'D', 'E', 'F', 'G',
                                    'H', '.', 'E', 'X', 'E', 0, 0, 0, 0, 0,
                                    0});
  ChecksumRecord r = DecodeChecksumRecord(rec.data());
  // Pins only that the name comes out too long to equal one of twelve characters, not what its
  // extra characters are.
  EXPECT_GT(r.Name.size(), 12u);
  EXPECT_NE(r.Name, "ABCDEFGH.EXE");
}

TEST(ChecksumsRecordTest, SumWrapsModulo65536) {
  std::vector<uint8_t> ff(kChecksumSpan, 255);
  // 2000 * 255 is 510000, and less 7 * 65536 that leaves 51248.
  EXPECT_EQ(ChecksumOf(ff.data(), ff.size()), (2000 * 255) % 65536);
  EXPECT_EQ(ChecksumOf(ff.data(), 0), 0);
  const uint8_t some[] = {1, 2, 250};
  EXPECT_EQ(ChecksumOf(some, 3), 253);
  // Every length and offset against a byte-by-byte sum, past the points
  // where the sum works on whole words.
  std::vector<uint8_t> bytes(5000);
  // Each value lies between 245 and 255, so the sum passes 65536 within about 270 bytes and most
  // longer lengths test the wrap.
  for (size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<uint8_t>(255 - (i * 37 + i / 7) % 11);
  for (size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
    // Steps by one up to 40 to cover the short lengths, then by 97; an odd step keeps changing the
    // remainder left after whole words.
    for (size_t n = 0; n + start <= bytes.size(); n += (n < 40 ? 1 : 97)) {
      uint32_t naive = 0;
      for (size_t i = 0; i < n; ++i) naive += bytes[start + i];
      ASSERT_EQ(ChecksumOf(bytes.data() + start, n), naive % 65536)
          << "start " << start << " length " << n;
    }
  }
}

TEST(ChecksumsIntervalTest, TextToDays) {
  // Leading blanks are skipped, but any other stray character gives 0. A number that fits 32 bits
  // keeps its low 16 as a signed value: 65529 - 65536 is -7. One outside that range gives 0; mere
  // truncation would turn -2147483655 into -7.
  const struct {
    const char* text;
    int16_t days;
  } cases[] = {
      {"-7", -7},   {"  -7", -7}, {"0", 0},          {"+5", 5},
      {"12", 12},   {"", 0},      {"-", 0},          {"x", 0},
      {"7x", 0},    {"-7 ", 0},   {"65529", -7},     {"-65543", -7},
      {"32768", -32768},          {"99999999999", 0}, {"-2147483655", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IntervalFromText(c.text), c.days) << '"' << c.text << '"';
  }
}

TEST(ChecksumsReportLineTest, SignedChangeOfLength) {
  EXPECT_EQ(MismatchReportLine("C:\\DOS\\FORMAT.COM", 100, 100),
            "C:\\DOS\\FORMAT.COM  0");
  // The old length comes first and the new one second: 2500 - 3000 is -500.
  EXPECT_EQ(MismatchReportLine("C:\\A.EXE", 3000, 2500), "C:\\A.EXE  -500");
  EXPECT_EQ(MismatchReportLine("C:\\A.EXE", 0, 7), "C:\\A.EXE  7");
  // 32-bit arithmetic wraps.
  EXPECT_EQ(MismatchReportLine("C:\\A.EXE", -1, INT32_MAX),
            "C:\\A.EXE  -2147483648");
}

}  // namespace
