// The boot sector guard of the active partition: the first run saves the
// sector to its backup file, every later run reads it again at the address
// the partition table gives now and compares, and a permitted repair writes
// the copy back there.
#include "bootguard/boot_sector.h"

#include <string>

#include "bootguard/alarm.h"
#include "bootguard/disk.h"
#include "platform/console/console.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "util/files.h"

namespace {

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

void CheckBootSector(BootDisk& disk, const std::string& backup_path,
                     const MelodyPlayer& melody) {
  // A backup the host failed to list is verified (and its open fails
  // visibly), never made anew over the one in place.
  if (MayExist(backup_path))
    VerifyBootSector(disk, backup_path, melody);
  else
    SaveBootSector(disk, backup_path);
}

void SaveBootSector(BootDisk& disk, const std::string& backup_path) {
  const PartitionStart start = FindActivePartition(disk);
  if (start.BootFlag != kActivePartition) {
    Write("Boot sector nenalezen ");
    ThreeBells();
    WriteLn();
    Halt(0);
  }
  ReadBootSector(disk, start.StartHead, start.StartSector, start.StartCylinder);
  if (DiskStatus(disk) != 0) {
    ReportUnreadableBootSector();
    return;
  }
  if (!CreateSectorBackup(backup_path, disk.BootBuffer)) {
    ErrorBox(" Nelze vytvorit soubor " + backup_path + kBell);
    return;  // the check line stays without a verdict
  }
  WriteLn("BOOT sector zapsan do souboru " + backup_path);
}

void VerifyBootSector(BootDisk& disk, const std::string& backup_path,
                      const MelodyPlayer& melody) {
  const PartitionStart start = FindActivePartition(disk);
  if (start.BootFlag != kActivePartition) {
    WriteLn("Aktivni BOOT SECTOR nenalezen (not found) !");
    return;
  }
  ReadBootSector(disk, start.StartHead, start.StartSector, start.StartCylinder);
  if (DiskStatus(disk) != 0) {
    ReportUnreadableBootSector();
    return;
  }
  Sector saved{};
  if (!ReadSectorBackup(backup_path, saved)) {
    Write(" Nekontrolovano");
    WriteChar(kBell);
    WriteLn();
    return;
  }
  if (SectorsDiffer(disk.BootBuffer, saved)) {
    InfectionAlarm(AlarmKind::kBootSector,
                   melody);  // comes back only when allowed
    // The check line only says "O.K." when the sector on the disk is the
    // saved one again.
    if (!RestoreBootSector(disk, backup_path)) {
      // The write failed or never happened: the sector is still changed.
      WriteLn("Nakazen virem !");
      return;
    }
  }
  WriteLn("O.K.");
}

bool RestoreBootSector(BootDisk& disk, const std::string& backup_path) {
  ReadMasterBoot(disk);
  if (DiskStatus(disk) != 0) {
    ReportUnreadableMasterBoot();
    return false;
  }
  const PartitionStart start = FindActivePartition(disk);
  // The search reads the master boot record once more; after a failed read
  // its table could be stale, and no sector is written by guesswork.
  if (DiskStatus(disk) != 0) {
    ReportUnreadableMasterBoot();
    return false;
  }
  if (start.BootFlag != kActivePartition) {
    Write("BOOT SECTOR nenalezen");
    ThreeBells();
    WriteLn();
    return false;
  }
  if (!ReadSectorBackup(backup_path, disk.BootBuffer)) return false;
  WriteBootSector(disk, start.StartHead, start.StartSector,
                  start.StartCylinder);
  const bool repaired = DiskStatus(disk) == 0;
  ShowRepairResult(DiskStatus(disk));
  return repaired;
}
