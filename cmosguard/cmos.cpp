// The CMOS backup and check: the 64 registers of the clock chip are read at
// every run, saved to the backup file on the first run and compared with it
// on every later run.
#include "cmosguard/cmos.h"

#include "cmosguard/cmos_alarm.h"
#include "cmosguard/cmos_backup.h"
#include "platform/bios/bios.h"
#include "platform/console/console.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "util/files.h"

namespace {

// Registers 0-9 are the clock's time, alarm and date; 63 is left to the
// BIOS. None of them says anything about a changed set-up.
constexpr size_t kFirstGuardedRegister = 10;
constexpr size_t kLastGuardedRegister = 62;

}  // namespace

void CheckCmos(CmosCopy& cmos, const std::string& backup_path) {
  ReadCmos(cmos);
  WriteLn();
  Write("Kontrola CMOS ...................... ");
  // A backup the host failed to list is verified (and its open fails
  // visibly), never made anew over the one in place.
  if (MayExist(backup_path))
    VerifyCmos(cmos, backup_path);
  else
    SaveCmosBackup(cmos, backup_path);
}

void ReadCmos(CmosCopy& cmos) {
  // The register number goes straight to the index port (NMI mask bit 0),
  // and the data port is read right after it.
  for (size_t i = 0; i < kCmosBytes; ++i) {
    PortOut(kCmosIndexPort, static_cast<uint8_t>(i));
    cmos.CmosImage[i] = PortIn(kCmosDataPort);
  }
}

void SaveCmosBackup(const CmosCopy& cmos, const std::string& backup_path) {
  const std::string temp = BackupTempName(backup_path);
  DropBackupTemp(temp);
  DosFile f;
  Assign(f, temp);
  SetFileMode(kReadWriteMode);
  Rewrite(f, 1, Io::Fetch);
  const IoOutcome created = IoErrorText();
  if (created.LastIoError != 0) {
    ErrorBox(created.LastIoMessage);
    Halt(0);
  }
  for (const uint8_t& reg : cmos.CmosImage) {
    WriteRecord(f, &reg, Io::Fetch);
    const IoOutcome written = IoErrorText();
    if (written.LastIoError != 0) {
      // No backup is made of a part: the temporary file goes, and the next
      // run saves again. A failing close must not stop the sequence that
      // goes on from here.
      Close(f, Io::Fetch);
      IoResult();
      DropBackupTemp(temp);
      ErrorBox(written.LastIoMessage);
      return;
    }
  }
  Close(f);
  const IoOutcome placed =
      IoOutcomeFor(PlaceBackup(f, backup_path, kBackupAttributes));
  if (placed.LastIoError != 0) {
    ErrorBox(placed.LastIoMessage);
    return;
  }
  WriteLn("CMOS zapsana do souboru " + backup_path);
}

void VerifyCmos(const CmosCopy& cmos, const std::string& backup_path) {
  uint8_t saved[kCmosBytes] = {};
  uint16_t count = 0;
  if (!ReadCmosBackup(backup_path, saved, count)) Halt(0);

  if (count < kCmosBytes) {
    Write("chyba nacteni CMOS");
    WriteChar(kBell);
    WriteLn();
    Delay(2000);
    return;
  }

  bool changed = false;
  for (size_t i = 0; i < kCmosBytes; ++i) {
    if (saved[i] != cmos.CmosImage[i] && i >= kFirstGuardedRegister &&
        i <= kLastGuardedRegister)
      changed = true;
  }
  if (changed) {
    WriteLn("ZMENENA");
    CmosAlarm(backup_path);
    return;
  }
  WriteLn("O.K.");
}
