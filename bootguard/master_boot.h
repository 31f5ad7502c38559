// The master boot record guard.
#pragma once

#include <string>

#include "bootguard/disk.h"
#include "ui/melody.h"

// backup_path: MbrBackupPath.
void CheckMasterBoot(BootDisk& disk, const std::string& backup_path,
                     const MelodyPlayer& melody);
// A failed sector read ends this before any backup is created.
void SaveMasterBoot(BootDisk& disk, const std::string& backup_path);
// Only a difference from a readable backup leads to RestoreMasterBoot.
void VerifyMasterBoot(BootDisk& disk, const std::string& backup_path,
                      const MelodyPlayer& melody);
// Loads the backup over disk.MbrBuffer, so the sector read earlier is gone.
void RestoreMasterBoot(BootDisk& disk, const std::string& backup_path);
