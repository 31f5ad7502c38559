// Start-up, arguments and the check sequence.
#pragma once

#include <string>

extern std::string MbrBackupPath;
extern std::string BootBackupPath;
extern std::string CmosBackupPath;

// The start-up steps before MainSequence: console, mouse reset, tempo.
void StartUp();
[[noreturn]] void MainSequence();
void SetUpBackupPaths();
bool SystemChecksEnabled();
