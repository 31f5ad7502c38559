// The CMOS alarm: the warning after a changed CMOS, the restore of the saved
// registers with date and time entry, the running clock and the restart.
#include "cmosguard/cmos_alarm.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "cmosguard/cmos_backup.h"
#include "platform/bios/bios.h"
#include "platform/console/console.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "ui/keyboard.h"
#include "ui/windows.h"
#include "util/datetime.h"
#include "util/files.h"

namespace {

constexpr uint16_t kWarmStartMark = 0x1234;

// The warning below its title and an empty line, in white.
constexpr std::string_view kWarning[] = {
    " Pamet CMOS byla zmenena (virem?) !",
    "",
    " Pokud chces obnovit puvodni nastaveni, tak spust system ze systemove",
    " diskety. Pak zadej napr. <C:> ,<cd \\kontrola>, <kvardelo.exe>. ",
    " Budes dotazan zda chces opravdu obnovit puvodni nastaveni CMOS (a/n).",
    "",
    " Zmena muze nastat i po vybiti baterie hodin nebo po uprave nastaveni",
    " v programu SETUP. Pokud jsi nastaveni menil sam, odpovez <n> a starou",
    " zalohu cmos.zal pak smaz, aby se pri pristim startu ulozila nova.",
    "",
    " Obnova zapise zpet vsech 64 bajtu CMOS a pak se zada datum a cas.",
    "",
    " Poznamka: Muze se jednat o teply start (CTRL+ALT+DELETE) pocitace.",
    "",
    " Provedte studeny start (tlacitkem RESET) nebo vypnete a zapnete pocitac.",
    " Potom by se jiz toto varovani nemelo objevit.",
    "",
};

// The clock entry window's heading.
constexpr std::string_view kClockHeading[] = {
    "           Zadani datumu a casu",
    "           --------------------",
    "",
};

void WriteWarning() {
  DrawWindow(2, 1, 78, 24, kRed, kYellow + kBlink, kDoubleFrame);
  WriteLn(kWarningTitle);
  WriteLn();
  TextColor(kWhite);
  WriteLines(kWarning);
}

// Writes a prompt and reads a number field after it, then ends the line.
int16_t AskNumber(const char* prompt, uint8_t digits) {
  int16_t value = 0;
  Write(prompt);
  ReadNumber(digits, value);
  WriteLn();
  return value;
}

}  // namespace

void CmosAlarm(const std::string& backup_path) {
  WriteWarning();

  WaitTenths(2);
  Sound(230);
  WaitTenths(3);
  NoSound();

  Write(" Obnovit pamet CMOS (a/n): ");
  // Keys typed while the warning was coming up do not answer the question.
  // They may be a password typed ahead: their codes stay out of the log.
  SetSecretInput(true);
  while (KeyPressed()) ReadKey();
  SetSecretInput(false);
  char answer = static_cast<char>(ReadKey());
  if (answer == 'a') answer = 'A';
  if (answer != 'A') answer = 'N';
  WriteChar(answer);
  WriteLn();
  Delay(300);

  if (!AskRestorePassword(answer == 'A')) answer = 'N';

  if (answer == 'A' && !StartedFromDriveA()) {
    Write(" System nebyl zaveden z disku A: !!!");
    ThreeBells();
    HaltMachine();
  }

  if (answer == 'A') {
    // Returns only when the backup cannot be read; the alarm screen stays.
    RestoreCmos(backup_path);
    return;
  }
  TextMode(kColorTextMode);
}

void RestoreCmos(const std::string& backup_path) {
  uint8_t saved[kCmosBytes] = {};
  uint16_t count = 0;
  if (!ReadCmosBackup(backup_path, saved, count)) return;
  if (count < kCmosBytes) {
    WriteLn("chyba nacteni dat ze souboru " + backup_path);
    return;
  }

  // All 64 registers, the clock's own included: the date and time are
  // entered afresh below.
  for (int i = 0; i < kCmosBytes; ++i) {
    PortOut(kCmosIndexPort, static_cast<uint8_t>(i));
    PortOut(kCmosDataPort, saved[i]);
  }

  DrawWindow(22, 3, 52, 5, kBlue, kYellow, kDoubleFrame);
  Write(" Pamet CMOS byla obnovena!");
  WriteChar(kBell);
  WaitTenths(20);

  DrawWindow(14, 8, 58, 21, kGreen, kWhite, kDoubleFrame);
  WriteLines(kClockHeading);
  int16_t day = AskNumber(" Zadej den (napr. 03)    : ", 2);
  int16_t month = AskNumber(" Zadej mesic (napr. 01)  : ", 2);
  int16_t year = AskNumber(" Zadej rok (napr. 1995)  : ", 4);
  // The platform refuses an impossible date or time without a word.
  SetDate(static_cast<uint16_t>(year), static_cast<uint16_t>(month),
          static_cast<uint16_t>(day));
  int16_t hour = AskNumber(" Zadej hodinu (napr. 03) : ", 2);
  int16_t minute = AskNumber(" Zadej minutu (napr. 01) : ", 2);
  int16_t second = AskNumber(" Zadej vterinu (napr. 05): ", 2);
  SetTime(static_cast<uint16_t>(hour), static_cast<uint16_t>(minute),
          static_cast<uint16_t>(second), 0);

  TextColor(kRed);
  TextBackground(kLightGray);
  GotoXY(1, 12);
  Write("System bude restartovan!");
  if (DriveReady("a:")) {
    Write(" Vytahni disk A: ");
    WriteChar(kBell);
  }
  GotoXY(2, 11);
  Write("Datum: " + DateText());
  GotoXY(23, 11);
  Write("Cas: ");

  // The date is written once; the clock runs until a key is waiting.
  std::string shown = "0";
  do {
    std::string now = TimeText();
    if (now != shown) {
      GotoXY(28, 11);
      Write(now);
      shown = now;
    }
  } while (!KeyPressed());
  ReadKey();
  RestartMachine();
}

void RestartMachine() {
  SetWarmStartWord(kWarmStartMark);
  BiosRestart();
}
