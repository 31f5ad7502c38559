// The per-directory checksum database kvarde.chk and the directory scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dos.h"
#include "ui/iotext.h"

// How many bytes of every candidate file are summed.
constexpr uint16_t kChecksumSpan = 2000;
constexpr uint16_t kChecksumRecordSize = 19;
constexpr size_t kChecksumNameLength = 12;

// One record of kvarde.chk, 19 bytes: name length (0-12), 12 name bytes
// (zero after the name when written), signed 32-bit size, unsigned 16-bit
// sum of the first kChecksumSpan bytes, all little-endian.
struct ChecksumRecord {
  std::string Name;  // at most 12 characters when written
  int32_t Size = 0;
  uint16_t Sum = 0;
};
// Writes the name cut to 12 characters, zero bytes after it.
void EncodeChecksumRecord(const ChecksumRecord& record,
                          uint8_t out[kChecksumRecordSize]);
// A length byte above 12 gives a name longer than any DOS name (the name
// bytes and what follows them), so such a record matches no file.
ChecksumRecord DecodeChecksumRecord(const uint8_t in[kChecksumRecordSize]);

// The byte sum modulo 65536, each byte taken as 0-255.
uint16_t ChecksumOf(const uint8_t* bytes, size_t count);

// What the per-file step needs, shared by the root scan and every level of
// ScanDirectory for the run's whole duration.
struct ChecksumScanState {
  // The report, kept open for appending while the drive is scanned; the
  // mismatch dialog adds a line for every changed file.
  DosFile ReportFile;
  // Exactly one directory's database is open at a time.
  DosFile database;
  std::string database_path;
  // The candidate file, a file of 1-byte records, open only while read.
  DosFile candidate;
  uint8_t buffer[kChecksumSpan] = {};
  uint16_t delivered = 0;
  uint16_t CurrentSum = 0;
  int32_t CurrentSize = 0;
  bool found = false;
  // The record buffer for reading, rewriting and appending records.
  uint8_t record[kChecksumRecordSize] = {};
  // Directory + "\" + name of the current file.
  std::string full_name;
  // The folder being scanned: each level of the scan adds its subfolder's
  // name and takes it off again, so that a deep tree costs one text, not
  // one for each level.
  std::string dir;

  // A copy of the open database in memory, so that the record search costs
  // no file read per record. It is read on the first search after the
  // database was opened, kept equal to the file by every record written,
  // and dropped when the database is closed or a write fails.
  // A database above copy_record_limit records is not copied: each search
  // reads it in blocks from the start instead, so that memory stays bounded
  // whatever the file's size (tests lower it to reach the streamed search
  // with small files).
  int32_t copy_record_limit = 1 << 16;
  bool copy_loaded = false;
  std::vector<uint8_t> block;                               // streamed search
  std::vector<uint8_t> copy;                                // raw records
  // The first record of each name of a large copy: record numbers in an
  // open-addressed table at most half full, -1 in a free slot.
  std::vector<int32_t> first_record;
};

// Opening and closing the scan's database. Open and create fetch their
// result and give it back.
IoOutcome OpenChecksumDatabase(ChecksumScanState& scan,
                               const std::string& path);  // existing file
IoOutcome CreateChecksumDatabase(ChecksumScanState& scan,
                                 const std::string& path);  // new, empty file
void CloseChecksumDatabase(ChecksumScanState& scan, Io io);
// Opens the database at path, or creates it where a search says there is
// none. A search that failed (a folder the host could not list) may have
// missed a database full of records: it is opened, never made anew, so
// that the host's failure shows as the open's and no record is lost.
IoOutcome OpenOrCreateChecksumDatabase(ChecksumScanState& scan, const std::string& path);

// The record search of the open database: the first record named name, as
// a search from record 0 meets it, copied to scan.record.
bool FindChecksumRecord(ChecksumScanState& scan, const std::string& name,
                        int32_t& index);

// Recursive scan of one directory below the root; dir has no trailing
// backslash (C:\DOS). Its database is closed when it returns.
void ScanDirectory(ChecksumScanState& scan, const std::string& dir);
// The scan of the root (C:), whose database the caller has opened and
// closes: like any directory, except that its subdirectories whose names
// begin with WIN are left out.
void ScanRootDirectory(ChecksumScanState& scan, const std::string& root);
// The per-file step for a directory entry whose attribute byte is neither
// 0x10 nor 0x08; dir is C: for the root. The database of dir must be open.
// in_root: a failed rewrite asks whether to go on, as the root scan does.
void CheckExecutable(ChecksumScanState& scan, const std::string& dir,
                     const SearchRec& entry, bool in_root = false);
