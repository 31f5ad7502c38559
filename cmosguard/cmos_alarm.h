// The CMOS alarm, restore, clock entry and restart.
#pragma once

#include <string>

// backup_path: CmosBackupPath.
void CmosAlarm(const std::string& backup_path);
void RestoreCmos(const std::string& backup_path);
[[noreturn]] void RestartMachine();
