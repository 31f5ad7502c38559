// Backup files of one sector: made once, read back for every comparison and
// every restore.
#include <string>

#include "bootguard/disk.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "util/files.h"

bool CreateSectorBackup(std::string_view path, const Sector& sector) {
  const std::string temp = BackupTempName(path);
  DropBackupTemp(temp);
  DosFile f;
  Assign(f, temp);
  Rewrite(f, 1, Io::Fetch);
  if (IoErrorText().LastIoError != 0) return false;
  BlockWrite(f, sector.data(), kSectorBytes);
  Close(f);
  return PlaceBackup(f, path, kBackupAttributes) == 0;
}

bool ReadSectorBackup(std::string_view path, Sector& buffer) {
  DosFile f;
  Assign(f, path);
  const uint8_t mode = FileMode();
  SetFileMode(kReadOnlyMode);
  Reset(f, 1, Io::Fetch);
  SetFileMode(mode);
  const IoOutcome opened = IoErrorText();
  if (opened.LastIoError != 0) {
    ErrorBox(opened.LastIoMessage);
    return false;
  }
  uint16_t delivered = 0;
  BlockRead(f, buffer.data(), kSectorBytes, &delivered);
  Close(f);
  // A truncated copy is no copy: comparing with it would raise a false
  // alarm, and writing it back would put a damaged sector on the disk.
  if (delivered < kSectorBytes) {
    ErrorBox(" Soubor " + std::string(path) + " je kratsi nez 512 bajtu !");
    return false;
  }
  return true;
}

bool SectorsDiffer(const Sector& a, const Sector& b) {
  bool differ = false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) differ = true;
  return differ;
}
