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

std::string MbrBackupPath;
std::string BootBackupPath;
std::string CmosBackupPath;

namespace {

bool IsFloppyLetter(char c) {
  return c == 'A' || c == 'B' || c == 'a' || c == 'b';
}

void SetPaths(const std::string& prefix) {
  MbrBackupPath = prefix + "master.och";
  BootBackupPath = prefix + "boot.och";
  CmosBackupPath = prefix + "cmos.zal";
}

// Up to three attempts to make the floppy's root current, with a box after
// each failure that gives the user time to insert the diskette. The working
// directory is set back in any case; after the third failure the run ends.
void TestFloppy(char letter) {
  const std::string root = std::string(1, letter) + ":\\";
  uint8_t attempts = 0;
  do {
    ChDir(root, Io::Fetch);
    IoErrorText(LastIoError, LastIoMessage);
    if (LastIoError != 0) ErrorBox("Neni zasunuta disketa!");
    ++attempts;
  } while (LastIoError != 0 && attempts < 3);
}

}  // namespace

void StartUp() {
  MouseReset();
  InitTempo();
}

void SetUpBackupPaths() {
  const std::string saved_dir = GetDir(0);
  SetPaths("c:\\");
  if (ParamCount() >= 1) {
    const std::string first = ParamStr(1);
    const std::string head = first.substr(0, 2);
    if (head == "/?" || head == "?" || head == "/h" || head == "h") ShowHelp();
    if (!first.empty() && IsFloppyLetter(first[0]))
      SetPaths(std::string(1, first[0]) + ":\\");
  }

  if (!IsFloppyLetter(MbrBackupPath[0])) return;
  TestFloppy(MbrBackupPath[0]);
  const bool floppy_ready = LastIoError == 0;
  ChDir(saved_dir, Io::Check);
  if (!floppy_ready) Halt(0);
}

bool SystemChecksEnabled() {
  std::string first = ParamCount() >= 1 ? ParamStr(1) : std::string();
  UpperCaseText(first);
  return first.empty() || first == "C:" || first == "A:";
}

void MainSequence() {
  SetBreakHandling(false);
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
