// The infection alarm of the boot areas: the red warning, the tunes, the
// question, the password and the start-drive test, then either a return to
// the guard for the repair or the halted machine; and the box that reports
// the repair.
#include "bootguard/alarm.h"

#include <string>

#include "bootguard/disk.h"
#include "platform/bios.h"
#include "platform/console.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/keyboard.h"
#include "ui/melody.h"
#include "ui/windows.h"
#include "util/files.h"

namespace {

void WriteWarning(uint8_t kind) {
  DrawWindow(2, 1, 78, 24, 4, 14 + 128, 1);
  WriteLn("                            V A R O V A N I");
  TextColor(15);
  WriteLn();
  if (kind == kAlarmMasterBoot)
    WriteLn("   Hlavni zavadeci sektor (MASTER BOOT) byl zmenen (asi virem) !");
  else
    WriteLn("   Boot sector byl zmenen (asi virem) !");
  WriteLn();
  WriteLn(" Pokud chces odstranit tento virus, tak spust system ze systemove diskety");
  WriteLn(" (nejlepe zachranne KVARDELO diskety). Pak zadej napr. <A:>,");
  WriteLn(" <kvardelo.exe a:> nebo <c:\\kvardelo\\kvardelo c:>");
  WriteLn(" Budes dotazan zda chces virus odstranit (a/n). Pak bude virus odstranen.");
  WriteLn(" Nejlepsi je ale zjistit, ");
  WriteLn(" o jaky virus se jedna nejakym antivirovym programem (napr. scanem se zada");
  WriteLn(" <c:\\antiviry\\scan c:>).");
  WriteLn();
  WriteLn(" Odstraneni zapise zpet kopii ulozenou pri prvnim spusteni (master.och,");
  WriteLn(" boot.och). Bez spravneho hesla a bez startu z diskety A: se pocitac");
  WriteLn(" zastavi, aby se virus nemohl dal sirit.");
  WriteLn();
  WriteLn(" Menil-li jsi zavadeci sektory sam (FDISK, SYS), odpovez <n>.");
  WriteLn();
}

void SoundAlarm() {
  AlarmTune1();
  WaitTenths(5);
  ThreeBells();
  WaitTenths(5);
  AlarmTune2();
  WaitTenths(5);
  ThreeBells();
}

}  // namespace

void InfectionAlarm(uint8_t kind) {
  WriteWarning(kind);
  SoundAlarm();

  Write(kind == kAlarmMasterBoot ? " Odstranit MASTER BOOT virus (a/n): "
                                 : " Odstranit BOOT virus (a/n): ");
  const std::string line = ReadLine();
  // An empty line gives the carriage return, which counts as no.
  Answer = line.empty() ? '\r' : line[0];
  if (Answer >= 'a' && Answer <= 'z') Answer = static_cast<char>(Answer - 32);

  const bool right_password = AskRestorePassword(Answer == 'A');

  if (!right_password) {
    if (Answer == 'A') TimedNoticeBox(" Spatne heslo!", 7, 0, 40);
    Answer = 'N';
  }
  if (Answer == 'A' && !StartedFromDriveA()) {
    Write(" System nebyl zaveden z disku A: !!! System ZASTAVEN !");
    ThreeBells();
    HaltMachine();
  }
  if (Answer != 'A') {
    TimedNoticeBox(" Pocitac je zrejme zavirovan, system byl ZASTAVEN !", 5,
                   15, 200);
    HaltMachine();
  }
  // The three conditions hold: the guard that called writes its copy back.
}

void ShowRepairResult() {
  DrawWindow(15, 13, 39, 15, 1, 14, 1);
  if (DiskStatus() != 0) {
    Write(" Virus neodstranen !");
    ThreeBells();
  } else {
    Write(" Virus odstranen !");
  }
  // One key; the second code of a two-part key goes with it.
  if (ReadKey() == 0) ReadKey();
  ResetScreen();
}
