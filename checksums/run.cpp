// The checksum run over a drive and its report file konsouc.txt.
#include "checksums/run.h"

#include <cstdint>

#include "checksums/database.h"
#include "checksums/mismatch.h"
#include "platform/console.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "ui/keyboard.h"
#include "ui/windows.h"
#include "util/arguments.h"
#include "util/datetime.h"
#include "util/files.h"
#include "util/radix.h"

std::string ReportPath;
std::string LastRunDate;
int16_t CheckInterval = 0;
std::string ScanRoot;

namespace {

constexpr size_t kMaxText = 255;

std::string Cut(std::string text) {
  if (text.size() > kMaxText) text.resize(kMaxText);
  return text;
}

// Reads the first line of the report, creating an empty report first when
// there is none. Every failure is fetched and ignored: it leaves the date
// empty, which makes the run due.
void ReadLastRunDate() {
  SetFileMode(2);
  Assign(ReportFile, ReportPath);
  if (!FileExists(ReportPath)) {
    RewriteText(ReportFile, Io::Fetch);
    IoErrorText();
    Close(ReportFile, Io::Fetch);
    IoErrorText();
  }
  ResetText(ReportFile, Io::Fetch);
  IoErrorText();
  LastRunDate = Cut(ReadTextLine(ReportFile, Io::Fetch));
  IoErrorText();
  Close(ReportFile, Io::Fetch);
  IoErrorText();
}

// Today's date as line 1 of a report made anew.
void StartReport() {
  const std::string today = DateText();
  Assign(ReportFile, ReportPath);
  RewriteText(ReportFile, Io::Fetch);
  const IoOutcome created = IoErrorText();
  if (created.LastIoError != 0) {
    ErrorBox(Cut(created.LastIoMessage + " Nemohu vytvorit " + ReportPath +
                 " soubor!"));
    return;
  }
  WriteTextLine(ReportFile, today, Io::Check);
  Close(ReportFile, Io::Check);
}

void WriteReportHeader() {
  AppendText(ReportFile, Io::Fetch);
  IoErrorText();
  WriteTextLine(ReportFile, "", Io::Check);
  WriteTextLine(ReportFile,
                std::string(8, ' ') + "KVARDELO - vysledek kontrolnich souctu",
                Io::Check);
  WriteTextLine(ReportFile, std::string(8, ' ') + std::string(38, '-'),
                Io::Check);
  WriteTextLine(ReportFile,
                std::string(7, ' ') + "jmeno" + std::string(47, ' ') +
                    "(vir ?) velikost",
                Io::Check);
  WriteTextLine(ReportFile, std::string(79, static_cast<char>(178)),
                Io::Check);
}

// The root is scanned like any directory, except that its subdirectories
// whose names begin with WIN are left out and it has no "." and "..".
void ScanRootDirectory() {
  const std::string pattern = ScanRoot + "\\*.*";
  const std::string db_path = ScanRoot + "\\kvarde.chk";
  SearchRec entry;
  int error = FindFirst(pattern, kAttrAny, entry);
  while (error == 0) {
    if (entry.attr != kAttrDirectory && entry.attr != kAttrVolume) {
      CheckExecutable(ScanRoot, entry, /*in_root=*/true);
    }
    if (entry.attr == kAttrDirectory) {
      CloseChecksumDatabase(Io::Fetch);
      IoErrorText();
      const std::string sub = ScanRoot + "\\" + entry.name;
      // Positions 3 to 6 of C:\NAME: the first three letters of the name.
      if (sub.compare(2, 4, "\\WIN") != 0) ScanDirectory(sub);
      OpenChecksumDatabase(db_path);
    }
    error = FindNext(entry);
  }
}

}  // namespace

int16_t IntervalFromText(std::string_view text) {
  // The low 16 bits of the number, as a signed value.
  return static_cast<int16_t>(
      static_cast<uint16_t>(static_cast<uint32_t>(DecimalTextValue(text))));
}

void DrawChecksumScreen() {
  DrawWindow(1, 1, 80, 1, kLightGray, kRed, kNoFrame);
  GotoXY(30, 1);
  Write("Kontrolni soucty");
  DrawWindow(1, 25, 80, 25, kLightGray, kRed, kNoFrame);
  GotoXY(30, 1);
  Write("Soubory .COM a .EXE se kontroluji");
  DrawWindow(1, 2, 1, 24, kLightGreen, kRed, kNoFrame);
  DrawWindow(80, 2, 80, 24, kLightGreen, kRed, kNoFrame);
  DrawWindow(2, 2, 79, 24, kBlue, kWhite, kDoubleFrame);
  DrawWindow(3, 3, 78, 23, kBlue, kYellow, kNoFrame);
}

void RunChecksums() {
  const SavedScreen run_screen = SaveScreen();
  if (Arguments.count < 2) Halt(0);

  ReportPath = Arguments.first + "\\konsouc.txt";
  ReadLastRunDate();
  CheckInterval = IntervalFromText(Arguments.second);
  if (DayDifference(LastRunDate) > CheckInterval) Halt(0);

  // From here on the run counts as done, however it ends.
  StartReport();
  DrawChecksumScreen();

  const std::string& first = Arguments.first;
  char letter = first.empty() ? ' ' : first[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
  ScanRoot.assign(1, letter);
  if (letter < 'A' || letter > 'Z') {
    ResetScreen();
    WriteLn("Spatne zadany disk: " + first.substr(0, 1));
    WriteLn("Program PRERUSEN !");
    Halt(0);
  }
  ScanRoot += ':';

  const std::string db_path = ScanRoot + "\\kvarde.chk";
  if (FileExists(db_path)) {
    OpenChecksumDatabase(db_path);
  } else {
    const IoOutcome created = CreateChecksumDatabase(db_path);
    if (created.LastIoError != 0) {
      FinalErrorBox(created.LastIoMessage);
      NoticeBox(" Na tuto jednotku nelze zapisovat!");
      Halt(0);
    }
  }

  WriteReportHeader();
  ScanRootDirectory();

  CloseChecksumDatabase(Io::Fetch);
  IoErrorText();
  Close(ReportFile, Io::Check);

  WaitTenths(10);
  RestoreScreen(run_screen);
}
