// The boot sector guard of the active partition: the first run saves the
// sector to its backup file, every later run reads it again at the address
// the partition table gives now and compares, and a permitted repair writes
// the copy back there.
#include "bootguard/boot_sector.h"

#include <string>

#include "bootguard/alarm.h"
#include "bootguard/disk.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "util/arguments.h"
#include "util/files.h"

namespace {

constexpr char kBell = 7;

// Set by a repair whose sector write succeeded, so that the check line
// only says "O.K." when the sector on the disk is the saved one again.
bool repaired = false;

void ReportUnreadableBootSector() {
  Write("Chyba cteni bootsectoru !");
  ThreeBells();
  WriteLn();
}

void ReportUnreadableMasterBoot() {
  Write("MASTER BOOT SECTOR nelze nacist!");
  ThreeBells();
  WriteLn();
}

}  // namespace

void CheckBootSector() {
  if (FileExists(BootBackupPath))
    VerifyBootSector();
  else
    SaveBootSector();
}

void SaveBootSector() {
  const PartitionStart start = FindActivePartition();
  if (start.BootFlag != kActivePartition) {
    Write("Boot sector nenalezen ");
    ThreeBells();
    WriteLn();
    Halt(0);
  }
  ReadBootSector(start.StartHead, start.StartSector, start.StartCylinder);
  if (DiskStatus() != 0) {
    ReportUnreadableBootSector();
    return;
  }
  if (!CreateSectorBackup(BootBackupPath, BootBuffer)) {
    ErrorBox(" Nelze vytvorit soubor " + BootBackupPath + kBell);
    return;  // the check line stays without a verdict
  }
  WriteLn("BOOT sector zapsan do souboru " + BootBackupPath);
}

void VerifyBootSector() {
  const PartitionStart start = FindActivePartition();
  if (start.BootFlag != kActivePartition) {
    WriteLn("Aktivni BOOT SECTOR nenalezen (not found) !");
    return;
  }
  ReadBootSector(start.StartHead, start.StartSector, start.StartCylinder);
  if (DiskStatus() != 0) {
    ReportUnreadableBootSector();
    return;
  }
  if (!ReadSectorBackup(BootBackupPath, MbrBuffer)) {
    Write(" Nekontrolovano");
    WriteChar(kBell);
    WriteLn();
    return;
  }
  if (SectorsDiffer(BootBuffer, MbrBuffer)) {
    repaired = false;
    InfectionAlarm(kAlarmBootSector);  // comes back only when allowed
    RestoreBootSector();
    if (!repaired) {
      // The write failed or never happened: the sector is still changed.
      WriteLn("Nakazen virem !");
      return;
    }
  }
  WriteLn("O.K.");
}

void RestoreBootSector() {
  ReadMasterBoot();
  if (DiskStatus() != 0) {
    ReportUnreadableMasterBoot();
    return;
  }
  const PartitionStart start = FindActivePartition();
  // The search reads the master boot record once more; after a failed read
  // its table could be stale, and no sector is written by guesswork.
  if (DiskStatus() != 0) {
    ReportUnreadableMasterBoot();
    return;
  }
  if (start.BootFlag != kActivePartition) {
    Write("BOOT SECTOR nenalezen");
    ThreeBells();
    WriteLn();
    return;
  }
  if (!ReadSectorBackup(BootBackupPath, BootBuffer)) return;
  WriteBootSector(start.StartHead, start.StartSector, start.StartCylinder);
  repaired = DiskStatus() == 0;
  ShowRepairResult();
}
