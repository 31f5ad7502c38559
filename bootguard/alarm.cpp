// The infection alarm of the boot areas: the red warning, the tunes, the
// question, the password and the start-drive test, then either a return to
// the guard for the repair or the halted machine; and the box that reports
// the repair.
#include "bootguard/alarm.h"

#include <span>
#include <string>
#include <string_view>

#include "platform/bios/bios.h"
#include "platform/console/console.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/keyboard.h"
#include "ui/melody.h"
#include "ui/windows.h"
#include "util/files.h"
#include "util/text.h"

namespace {

// The warning below its title, in white: the changed area's line, then the
// instructions and the information block.
constexpr std::string_view kMasterBootChanged[] = {
    "",
    "   Hlavni zavadeci sektor (MASTER BOOT) byl zmenen (asi virem) !",
};
constexpr std::string_view kBootSectorChanged[] = {
    "",
    "   Boot sector byl zmenen (asi virem) !",
};
constexpr std::string_view kInstructions[] = {
    "",
    " Pokud chces odstranit tento virus, tak spust system ze systemove diskety",
    " (nejlepe zachranne KVARDELO diskety). Pak zadej napr. <A:>,",
    " <kvardelo.exe a:> nebo <c:\\kvardelo\\kvardelo c:>",
    " Budes dotazan zda chces virus odstranit (a/n). Pak bude virus odstranen.",
    " Nejlepsi je ale zjistit, ",
    " o jaky virus se jedna nejakym antivirovym programem (napr. scanem se zada",
    " <c:\\antiviry\\scan c:>).",
    "",
    " Odstraneni zapise zpet kopii ulozenou pri prvnim spusteni (master.och,",
    " boot.och). Bez spravneho hesla a bez startu z diskety A: se pocitac",
    " zastavi, aby se virus nemohl dal sirit.",
    "",
    " Menil-li jsi zavadeci sektory sam (FDISK, SYS), odpovez <n>.",
    "",
};

void WriteWarning(AlarmKind kind) {
  DrawWindow(2, 1, 78, 24, kRed, kYellow + kBlink, kDoubleFrame);
  WriteLn(kWarningTitle);
  TextColor(kWhite);
  WriteLines(kind == AlarmKind::kMasterBoot ? std::span(kMasterBootChanged)
                                            : std::span(kBootSectorChanged));
  WriteLines(kInstructions);
}

void SoundAlarm(const MelodyPlayer& melody) {
  AlarmTune1(melody);
  WaitTenths(5);
  ThreeBells();
  WaitTenths(5);
  AlarmTune2(melody);
  WaitTenths(5);
  ThreeBells();
}

}  // namespace

void InfectionAlarm(AlarmKind kind, const MelodyPlayer& melody) {
  WriteWarning(kind);
  SoundAlarm(melody);

  Write(kind == AlarmKind::kMasterBoot ? " Odstranit MASTER BOOT virus (a/n): "
                                       : " Odstranit BOOT virus (a/n): ");
  const std::string line = ReadLine();
  // An empty line gives the carriage return, which counts as no.
  char answer = UpperCaseLetter(line.empty() ? '\r' : line[0]);

  const bool right_password = AskRestorePassword(answer == 'A');
  // Without the right answer and password the machine halts after the
  // notices below; a run left during them still says how to repair.
  if (answer != 'A' || !right_password) NoteHaltAhead();

  if (!right_password) {
    if (answer == 'A') TimedNoticeBox(" Spatne heslo!", kLightGray, kBlack, 40);
    answer = 'N';
  }
  if (answer == 'A' && !StartedFromDriveA()) {
    Write(" System nebyl zaveden z disku A: !!! System ZASTAVEN !");
    ThreeBells();
    HaltMachine();
  }
  if (answer != 'A') {
    TimedNoticeBox(" Pocitac je zrejme zavirovan, system byl ZASTAVEN !",
                   kMagenta, kWhite, 200);
    HaltMachine();
  }
  // The three conditions hold: the guard that called writes its copy back.
}

void ShowRepairResult(uint8_t disk_status) {
  DrawWindow(15, 13, 39, 15, kBlue, kYellow, kDoubleFrame);
  if (disk_status != 0) {
    Write(" Virus neodstranen !");
    ThreeBells();
  } else {
    Write(" Virus odstranen !");
  }
  // One key; the second code of a two-part key goes with it.
  if (ReadKey() == kKeyTwoPart) ReadKey();
  ResetScreen();
}
