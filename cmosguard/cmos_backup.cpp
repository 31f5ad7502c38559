// Reading the CMOS backup file.
#include "cmosguard/cmos_backup.h"

#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "util/arguments.h"

bool ReadCmosBackup(uint8_t saved[64], uint16_t& count) {
  DosFile f;
  Assign(f, CmosBackupPath);
  // Read-only mode, so that the backup's read-only attribute does not stand
  // in the way.
  SetFileMode(0);
  Reset(f, 1, Io::Fetch);
  const IoOutcome opened = IoErrorText();
  if (opened.LastIoError != 0) {
    ErrorBox(opened.LastIoMessage);
    return false;
  }
  count = 0;
  BlockRead(f, saved, 64, &count);
  Close(f);
  return true;
}
