// The checksum mismatch dialog: a report line, then a full-screen warning
// with the old and new values and one key.
#include "checksums/mismatch.h"

#include "platform/console.h"
#include "ui/boxes.h"
#include "ui/erase.h"
#include "ui/windows.h"

DosFile ReportFile;

std::string MismatchReportLine(std::string_view full_name, int32_t old_size,
                               int32_t new_size) {
  // The difference wraps as in 32-bit arithmetic.
  int32_t change = static_cast<int32_t>(static_cast<uint32_t>(new_size) -
                                        static_cast<uint32_t>(old_size));
  std::string line(full_name);
  line += "  ";
  line += std::to_string(change);
  return line;
}

void ShowChecksumMismatch(std::string_view full_name, int32_t old_size,
                          int32_t old_sum, int32_t new_size, int32_t new_sum) {
  // Written before the dialog, so that the report lists every changed file
  // even when the run is stopped here.
  WriteTextLine(ReportFile, MismatchReportLine(full_name, old_size, new_size),
                Io::Check);

  SaveScreen();
  DrawWindow(2, 2, 79, 24, 4, 142, 1);
  WriteLn("                            V A R O V A N I");
  WriteLn();
  TextColor(14);
  WriteLn("   Nesouhlasi kontrolni soucty");
  Write(" souboru: ");
  Write(full_name);
  WriteLn();

  DrawWindow(20, 8, 60, 14, 2, 13, 1);
  TextColor(0);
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
  TextBackground(4);
  TextColor(14);
  WriteLn("Pokud se zobrazuje toto chybove hlaseni u vice souboru, je temer jiste,");
  WriteLn("ze vas system byl napaden nejakym virem. Samozrejme, pokud pracujete jako");
  WriteLn("programator, tyto hlaseni se budou objevovat u zmenenych programu, ktere");
  WriteLn("vytvarite.");
  WriteChar(7);
  WriteLn();
  TextBackground(7);
  TextColor(15);
  WriteLn(" <ESC> = STOP    <S> = sestavit (update)    <Jina klavesa> = pokracovat  ");

  uint8_t key = ReadKey();
  if (key >= 'a' && key <= 'z') key = static_cast<uint8_t>(key - 'a' + 'A');
  Answer = static_cast<char>(key);
  if (key == 27) Halt(0);  // the screen stays as it is
  if (key == 4) EraseFile(full_name);
  RestoreScreen();
}
