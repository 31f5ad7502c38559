// The master boot record guard: the first run saves the sector to its
// backup file, every later run compares the two, and a permitted repair
// writes the copy back.
#include "bootguard/master_boot.h"

#include "bootguard/alarm.h"
#include "bootguard/disk.h"
#include "platform/console/console.h"
#include "ui/boxes.h"
#include "util/files.h"

namespace {

void ReportUnreadable() {
  Write("Nelze nacist MBR ");
  ThreeBells();
  WriteLn();
}

}  // namespace

void CheckMasterBoot(BootDisk& disk, const std::string& backup_path,
                     const MelodyPlayer& melody) {
  // The existence test also finds the hidden, read-only backup.
  // A backup the host failed to list is verified (and its open fails
  // visibly), never made anew over the one in place.
  if (MayExist(backup_path))
    VerifyMasterBoot(disk, backup_path, melody);
  else
    SaveMasterBoot(disk, backup_path);
}

void SaveMasterBoot(BootDisk& disk, const std::string& backup_path) {
  ReadMasterBoot(disk);
  if (DiskStatus(disk) != 0) {
    ReportUnreadable();
    return;
  }
  if (!CreateSectorBackup(backup_path, disk.MbrBuffer)) {
    WriteLn("Nelze vytvorit soubor " + backup_path);
    return;
  }
  WriteLn("MBR zapsan do souboru " + backup_path);
}

void VerifyMasterBoot(BootDisk& disk, const std::string& backup_path,
                      const MelodyPlayer& melody) {
  ReadMasterBoot(disk);
  if (DiskStatus(disk) != 0) {
    ReportUnreadable();
    return;
  }
  Sector saved{};
  if (!ReadSectorBackup(backup_path, saved)) {
    WriteLn(" neprovedena");
    return;
  }
  if (SectorsDiffer(disk.MbrBuffer, saved)) {
    WriteLn("Nakazen virem !");
    InfectionAlarm(AlarmKind::kMasterBoot, melody);
    RestoreMasterBoot(disk, backup_path);
    return;
  }
  WriteLn("O.K.");
}

void RestoreMasterBoot(BootDisk& disk, const std::string& backup_path) {
  // Without a complete copy nothing is written; the warning window stays.
  if (!ReadSectorBackup(backup_path, disk.MbrBuffer)) return;
  WriteMasterBoot(disk);
  ShowRepairResult(DiskStatus(disk));
}
