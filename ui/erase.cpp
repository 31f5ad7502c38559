// Erasing a file, with a notice when that fails. It shows a box, so it
// sits with the boxes rather than with the file helpers below them.
#include "ui/erase.h"

#include <string>

#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/iotext.h"

IoOutcome EraseFile(std::string_view name) {
  DosFile f;
  Assign(f, name);
  SetFAttr(f, kAttrArchive, Io::Fetch);
  // Clears whatever is pending, so that it cannot block the erase.
  IoErrorText();
  Erase(f, Io::Fetch);
  const IoOutcome erased = IoErrorText();
  if (erased.LastIoError != 0)
    TimedErrorBox(" Soubor " + std::string(name) + " nelze smazat!");
  return erased;
}
