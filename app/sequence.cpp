// Start-up, arguments and the check sequence.
#include "app/sequence.h"

#include "app/help.h"
#include "app/selfcheck.h"
#include "bootguard/boot_sector.h"
#include "bootguard/master_boot.h"
#include "checksums/run.h"
#include "cmosguard/cmos.h"
#include "platform/bios/bios.h"
#include "platform/console/console.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "ui/melody.h"
#include "util/files.h"

namespace {

// Up to three attempts to make the floppy's root current, with a box after
// each failure that gives the user time to insert the diskette. The working
// directory is set back by the caller. True when an attempt succeeded.
bool TestFloppy(char letter) {
  const std::string root = std::string(1, letter) + ":\\";
  uint8_t attempts = 0;
  bool ready = false;
  do {
    ChDir(root, Io::Fetch);
    ready = IoErrorText().LastIoError == 0;
    if (!ready) ErrorBox("Neni zasunuta disketa!");
    ++attempts;
  } while (!ready && attempts < 3);
  return ready;
}

}  // namespace

void StartUp(RunState& run) {
  MouseReset();
  InitTempo(run.melody);
}

BackupPaths SetUpBackupPaths(const DosArguments& arguments) {
  const std::string saved_dir = GetDir(0);
  if (arguments.help) ShowHelp();
  if (arguments.backup_drive == 0) return BackupPathsIn("c:\\");
  const BackupPaths paths =
      BackupPathsIn(std::string(1, arguments.backup_drive) + ":\\");
  const bool floppy_ready = TestFloppy(arguments.backup_drive);
  ChDir(saved_dir, Io::Check);
  if (!floppy_ready) Halt(0);
  return paths;
}

bool SystemChecksEnabled(const DosArguments& arguments) {
  return arguments.system_checks;
}

void MainSequence(RunState& run) {
  SetBreakHandling(false);
  run.arguments = ReadArguments();
  SelfCheck(run.arguments);
  run.backup_paths = SetUpBackupPaths(run.arguments);
  const BackupPaths& paths = run.backup_paths;
  if (SystemChecksEnabled(run.arguments))
    CheckCmos(run.cmos, paths.CmosBackupPath);  // writes its own check line
  if (SystemChecksEnabled(run.arguments)) {
    Write("Kontrola MASTER BOOT ............... ");
    CheckMasterBoot(run.disk, paths.MbrBackupPath, run.melody);
  }
  if (SystemChecksEnabled(run.arguments)) {
    Write("Kontrola BOOT SECTORu .............. ");
    CheckBootSector(run.disk, paths.BootBackupPath, run.melody);
  }
  RunChecksums(run.checksums, run.arguments);
  Halt(0);
}
