// An independent reading of kvarde.chk, by its file format alone, and the
// sum the program is to store, for the tests that check what a checksum run
// wrote.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace th {

struct DbRecord {
  std::string name;
  int64_t size;
  uint16_t sum;
  bool operator==(const DbRecord&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const DbRecord& r) {
  return os << "{" << r.name << " " << r.size << " " << r.sum << "}";
}

// The 19-byte records of a database's bytes: name length, 12 name bytes
// (zero after the name), signed 32-bit size, 16-bit sum, little-endian.
// A length, a filler byte or a cut record that breaks the format fails the
// test; what names it.
inline std::vector<DbRecord> ParseChecksumDb(const std::string& bytes,
                                             const std::string& what = "") {
  EXPECT_EQ(bytes.size() % 19, 0u) << what;
  std::vector<DbRecord> out;
  for (size_t at = 0; at + 19 <= bytes.size(); at += 19) {
    auto u = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
    const size_t len = u(0);
    EXPECT_LE(len, 12u) << what;
    for (size_t i = 1 + len; i < 13; ++i)
      EXPECT_EQ(u(i), 0) << "byte " << i << " after the name in " << what;
    const uint32_t size =
        uint32_t(u(13)) | uint32_t(u(14)) << 8 | uint32_t(u(15)) << 16 | uint32_t(u(16)) << 24;
    out.push_back({bytes.substr(at + 1, std::min<size_t>(len, 12)),
                   static_cast<int32_t>(size),
                   static_cast<uint16_t>(u(17) | u(18) << 8)});
  }
  return out;
}

// The byte sum of the first 2000 bytes, modulo 65536.
inline uint16_t Sum2000(const std::string& bytes) {
  uint32_t total = 0;
  for (size_t i = 0; i < bytes.size() && i < 2000; ++i)
    total += static_cast<uint8_t>(bytes[i]);
  return static_cast<uint16_t>(total % 65536);
}

// Bytes of a file that differ with the seed and do not repeat every 256.
inline std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 7 + size_t(seed) * 13 + i / 256) % 256);
  return s;
}

}  // namespace th
