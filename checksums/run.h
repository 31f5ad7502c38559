// The checksum run over a drive and its report file konsouc.txt.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "checksums/database.h"
#include "util/arguments.h"

// The state of the checksum run.
struct ChecksumRun {
  // First argument as typed + "\konsouc.txt".
  std::string ReportPath;
  // The first line of the report: the date of the last run.
  std::string LastRunDate;
  // The second argument as a number of days ("-7": every seventh day).
  int16_t CheckInterval = 0;
  // The drive letter and a colon, such as C:.
  std::string ScanRoot;
  // The scan over the drive, the open report included.
  ChecksumScanState ChecksumScan;
};

// The interval text as a number: leading blanks and a sign allowed, a text
// that is not a number gives 0; the low 16 bits are kept.
int16_t IntervalFromText(std::string_view text);

// The checksum run: ends the program when there is no interval argument or
// the run is not due; otherwise scans the drive and returns.
void RunChecksums(ChecksumRun& run, const DosArguments& arguments);
// Draws the checksum screen and leaves its scrolling inner window current.
void DrawChecksumScreen();
