// The checksum mismatch dialog: a report line, then a full-screen warning
// with the old and new values and one key.
#include "checksums/mismatch.h"

#include <fmt/format.h>

#include "platform/console/console.h"
#include "ui/boxes.h"
#include "ui/erase.h"
#include "ui/keyboard.h"
#include "ui/windows.h"
#include "util/text.h"

namespace {

// Below the two windows, on the red area: the explanation, the bell (it
// prints nothing) and, in its own colours, the keys.
constexpr std::string_view kExplanation[] = {
    "Pokud se zobrazuje toto chybove hlaseni u vice souboru, je temer jiste,",
    "ze vas system byl napaden nejakym virem. Samozrejme, pokud pracujete jako",
    "programator, tyto hlaseni se budou objevovat u zmenenych programu, ktere",
    "vytvarite.",
    "\a",
};
constexpr std::string_view kKeys[] = {
    " <ESC> = STOP    <S> = sestavit (update)    <Jina klavesa> = pokracovat  ",
};

}  // namespace

std::string MismatchReportLine(std::string_view full_name, int32_t old_size,
                               int32_t new_size) {
  // The difference wraps as in 32-bit arithmetic.
  int32_t change = static_cast<int32_t>(static_cast<uint32_t>(new_size) -
                                        static_cast<uint32_t>(old_size));
  return fmt::format("{}  {}", full_name, change);
}

char ShowChecksumMismatch(DosFile& report, std::string_view full_name,
                          int32_t old_size, int32_t old_sum, int32_t new_size,
                          int32_t new_sum) {
  // Written before the dialog, so that the report lists every changed file
  // even when the run is stopped here.
  WriteTextLine(report, MismatchReportLine(full_name, old_size, new_size),
                Io::Check);

  const SavedScreen saved = SaveScreen();
  DrawWindow(2, 2, 79, 24, kRed, kYellow + kBlink, kDoubleFrame);
  WriteLn(kWarningTitle);
  WriteLn();
  TextColor(kYellow);
  WriteLn("   Nesouhlasi kontrolni soucty");
  Write(" souboru: ");
  Write(full_name);
  WriteLn();

  DrawWindow(20, 8, 60, 14, kGreen, kLightMagenta, kDoubleFrame);
  TextColor(kBlack);
  WriteLn("    Puvodni hodn.        Nova hodn.");
  WriteLn();
  Write(" Delka : ");
  GotoXY(10, 3);
  Write(std::to_string(old_size));
  GotoXY(26, 3);
  Write(std::to_string(new_size));
  GotoXY(2, 4);
  Write("Soucet:");
  GotoXY(10, 4);
  Write(std::to_string(old_sum));
  GotoXY(26, 4);
  Write(std::to_string(new_sum));

  // On the red area, not cleared.
  Window(4, 16, 77, 23);
  TextBackground(kRed);
  TextColor(kYellow);
  WriteLines(kExplanation);
  TextBackground(kLightGray);
  TextColor(kWhite);
  WriteLines(kKeys);

  const char key = UpperCaseLetter(static_cast<char>(ReadKey()));
  if (key == kKeyEscape) Halt(0);  // the screen stays as it is
  if (key == kKeyCtrlD) EraseFile(full_name);
  RestoreScreen(saved);
  return key;
}
