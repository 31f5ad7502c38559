// The program's DOS arguments, read once and parsed, and the three backup
// paths that the first argument settles. The start-up makes them; the
// guards and the checksum run are given them to read.
#pragma once

#include <string>
#include <string_view>

struct DosArguments {
  int count = 0;         // arguments after the program's name
  std::string program;   // the program's own file
  std::string first;     // as typed, empty when missing
  std::string second;    // as typed, empty when missing
  bool help = false;     // the first begins with "/?", "?", "/h" or "h"
  char backup_drive = 0; // A, B, a or b when the first begins with one
  bool system_checks = false;  // the first, upper-cased, is "C:", "A:" or none
};

struct BackupPaths {
  std::string MbrBackupPath;
  std::string BootBackupPath;
  std::string CmosBackupPath;
};

// Reads the command line.
DosArguments ReadArguments();
// The three backup paths in the folder prefix ("c:\", "A:\").
BackupPaths BackupPathsIn(std::string_view prefix);
