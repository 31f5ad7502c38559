// Erasing a file, with a notice when that fails. It shows a box, so it
// sits with the boxes rather than with the file helpers below them.
#include "ui/erase.h"

#include <string>

#include "ui/boxes.h"
#include "ui/iotext.h"
#include "util/files.h"

IoOutcome EraseFile(std::string_view name) {
  const IoOutcome erased = IoOutcomeFor(EraseUnprotected(name));
  if (erased.LastIoError != 0)
    TimedErrorBox(" Soubor " + std::string(name) + " nelze smazat!");
  return erased;
}
