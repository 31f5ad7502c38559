// Start-up, arguments and the check sequence.
#include "app/sequence.h"

#include "app/help.h"
#include "app/selfcheck.h"
#include "bootguard/boot_sector.h"
#include "bootguard/master_boot.h"
#include "checksums/run.h"
#include "cmosguard/cmos.h"
#include "platform/bios.h"
#include "platform/console.h"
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

void StartUp() {
  MouseReset();
  InitTempo();
}

void SetUpBackupPaths() {
  const std::string saved_dir = GetDir(0);
  SetBackupPaths("c:\\");
  if (Arguments.help) ShowHelp();
  if (Arguments.backup_drive == 0) return;
  SetBackupPaths(std::string(1, Arguments.backup_drive) + ":\\");
  const bool floppy_ready = TestFloppy(Arguments.backup_drive);
  ChDir(saved_dir, Io::Check);
  if (!floppy_ready) Halt(0);
}

bool SystemChecksEnabled() { return Arguments.system_checks; }

void MainSequence() {
  SetBreakHandling(false);
  ReadArguments();
  SelfCheck();
  SetUpBackupPaths();
  if (SystemChecksEnabled()) CheckCmos();  // writes its own check line
  if (SystemChecksEnabled()) {
    Write("Kontrola MASTER BOOT ............... ");
    CheckMasterBoot();
  }
  if (SystemChecksEnabled()) {
    Write("Kontrola BOOT SECTORu .............. ");
    CheckBootSector();
  }
  RunChecksums();
  Halt(0);
}
