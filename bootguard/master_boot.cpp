// The master boot record guard: the first run saves the sector to its
// backup file, every later run compares the two, and a permitted repair
// writes the copy back.
#include "bootguard/master_boot.h"

#include "bootguard/alarm.h"
#include "bootguard/disk.h"
#include "platform/console.h"
#include "ui/boxes.h"
#include "util/arguments.h"
#include "util/files.h"

namespace {

void ReportUnreadable() {
  Write("Nelze nacist MBR ");
  ThreeBells();
  WriteLn();
}

}  // namespace

void CheckMasterBoot() {
  // The existence test also finds the hidden, read-only backup.
  if (FileExists(MbrBackupPath))
    VerifyMasterBoot();
  else
    SaveMasterBoot();
}

void SaveMasterBoot() {
  ReadMasterBoot();
  if (DiskStatus() != 0) {
    ReportUnreadable();
    return;
  }
  if (!CreateSectorBackup(MbrBackupPath, MbrBuffer)) {
    WriteLn("Nelze vytvorit soubor " + MbrBackupPath);
    return;
  }
  WriteLn("MBR zapsan do souboru " + MbrBackupPath);
}

void VerifyMasterBoot() {
  ReadMasterBoot();
  if (DiskStatus() != 0) {
    ReportUnreadable();
    return;
  }
  if (!ReadSectorBackup(MbrBackupPath, BootBuffer)) {
    WriteLn(" neprovedena");
    return;
  }
  if (SectorsDiffer(MbrBuffer, BootBuffer)) {
    WriteLn("Nakazen virem !");
    InfectionAlarm(kAlarmMasterBoot);
    RestoreMasterBoot();
    return;
  }
  WriteLn("O.K.");
}

void RestoreMasterBoot() {
  // Without a complete copy nothing is written; the warning window stays.
  if (!ReadSectorBackup(MbrBackupPath, MbrBuffer)) return;
  WriteMasterBoot();
  ShowRepairResult();
}
