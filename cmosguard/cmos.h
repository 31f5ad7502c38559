// The CMOS backup and check.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cmosguard/cmos_backup.h"

// The CMOS copy of the run: register i at byte i, read at the start of
// the check.
struct CmosCopy {
  std::array<uint8_t, kCmosBytes> CmosImage{};
};

// backup_path: CmosBackupPath.
void CheckCmos(CmosCopy& cmos, const std::string& backup_path);
void ReadCmos(CmosCopy& cmos);
void SaveCmosBackup(const CmosCopy& cmos, const std::string& backup_path);
void VerifyCmos(const CmosCopy& cmos, const std::string& backup_path);
