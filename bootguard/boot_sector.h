// The boot sector guard of the active partition.
#pragma once

#include <string>

#include "bootguard/disk.h"
#include "ui/melody.h"

// backup_path: BootBackupPath.
void CheckBootSector(BootDisk& disk, const std::string& backup_path,
                     const MelodyPlayer& melody);
void SaveBootSector(BootDisk& disk, const std::string& backup_path);
void VerifyBootSector(BootDisk& disk, const std::string& backup_path,
                      const MelodyPlayer& melody);
// True when the saved copy was written back to the disk.
bool RestoreBootSector(BootDisk& disk, const std::string& backup_path);
