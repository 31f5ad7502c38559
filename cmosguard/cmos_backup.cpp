// Reading the CMOS backup file.
#include "cmosguard/cmos_backup.h"

#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "util/files.h"

bool ReadCmosBackup(std::string_view path, uint8_t (&saved)[kCmosBytes],
                    uint16_t& count) {
  DosFile f;
  Assign(f, path);
  // Read-only mode, so that the backup's read-only attribute does not stand
  // in the way.
  SetFileMode(kReadOnlyMode);
  Reset(f, 1, Io::Fetch);
  const IoOutcome opened = IoErrorText();
  if (opened.LastIoError != 0) {
    ErrorBox(opened.LastIoMessage);
    return false;
  }
  count = 0;
  BlockRead(f, saved, kCmosBytes, &count);
  Close(f);
  return true;
}
