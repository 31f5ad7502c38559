// The per-directory checksum database and the directory scan.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"

constexpr uint16_t ChecksumSpan = 2000;
constexpr uint16_t kChecksumRecordSize = 19;

// The 19-byte record of kvarde.chk: name length, 12 name bytes, signed
// 32-bit size, unsigned 16-bit sum, little-endian.
struct ChecksumRecord {
  std::string Name;  // at most 12 characters
  int32_t Size = 0;
  uint16_t Sum = 0;
};
void EncodeChecksumRecord(const ChecksumRecord& record, uint8_t out[19]);
ChecksumRecord DecodeChecksumRecord(const uint8_t in[19]);

// What the per-file step needs, shared by the root scan and every level of
// ScanDirectory for the run's whole duration.
struct ChecksumScanState;
extern ChecksumScanState& ChecksumScan;

void ScanDirectory(const std::string& dir);
void CheckExecutable(const std::string& dir, const SearchRec& entry,
                     bool in_root);
