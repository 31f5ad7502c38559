// The program's DOS arguments, read once and parsed, and the three backup
// paths that the first argument settles. The start-up fills them; the
// guards and the checksum run only read them.
#pragma once

#include <string>

struct DosArguments {
  int count = 0;         // arguments after the program's name
  std::string program;   // the program's own file
  std::string first;     // as typed, empty when missing
  std::string second;    // as typed, empty when missing
  bool help = false;     // the first begins with "/?", "?", "/h" or "h"
  char backup_drive = 0; // A, B, a or b when the first begins with one
  bool system_checks = false;  // the first, upper-cased, is "C:", "A:" or none
};

extern DosArguments Arguments;

extern std::string MbrBackupPath;
extern std::string BootBackupPath;
extern std::string CmosBackupPath;

// Reads the command line into Arguments.
void ReadArguments();
// The three backup paths in the folder prefix ("c:\", "A:\").
void SetBackupPaths(const std::string& prefix);
