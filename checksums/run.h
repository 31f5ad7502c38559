// The checksum run over a drive and its report file.
#pragma once

#include <string>

#include "platform/dos.h"

extern std::string ReportPath;
extern std::string LastRunDate;
extern int16_t CheckInterval;
extern std::string ScanRoot;
extern DosFile ReportFile;

void RunChecksums();
void DrawChecksumScreen();
