// The checksum run over a drive and its report file konsouc.txt.
#include "checksums/run.h"

#include <cstdint>

#include "checksums/database.h"
#include "platform/console/console.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "ui/keyboard.h"
#include "ui/windows.h"
#include "util/arguments.h"
#include "util/datetime.h"
#include "util/files.h"
#include "util/radix.h"
#include "util/text.h"

namespace {

// Reads the first line of the report, creating an empty report first when
// there is none. Every failure is fetched and ignored: it leaves the date
// empty, which makes the run due. Each step's result is fetched before the
// next, as a pending one would keep the next step from running at all.
std::string ReadLastRunDate(DosFile& report, const std::string& path) {
  SetFileMode(kReadWriteMode);
  Assign(report, path);
  // Made only where a search says there is none: a search the host failed
  // may have missed a report, which must keep its lines.
  if (IsNoEntry(LookForFile(path))) {
    RewriteText(report, Io::Fetch);
    IoErrorText();
    Close(report, Io::Fetch);
    IoErrorText();
  }
  ResetText(report, Io::Fetch);
  IoErrorText();
  const std::string date = CutText(ReadTextLine(report, Io::Fetch));
  IoErrorText();
  Close(report, Io::Fetch);
  IoErrorText();
  return date;
}

// Today's date as line 1 of a report made anew.
void StartReport(DosFile& report, const std::string& path) {
  const std::string today = DateText();
  Assign(report, path);
  RewriteText(report, Io::Fetch);
  const IoOutcome created = IoErrorText();
  if (created.LastIoError != 0) {
    ErrorBox(created.LastIoMessage + " Nemohu vytvorit " + path + " soubor!");
    return;
  }
  WriteTextLine(report, today, Io::Check);
  Close(report, Io::Check);
}

void WriteReportHeader(DosFile& report) {
  AppendText(report, Io::Fetch);
  IoErrorText();
  WriteTextLine(report, "", Io::Check);
  WriteTextLine(report,
                std::string(8, ' ') + "KVARDELO - vysledek kontrolnich souctu",
                Io::Check);
  WriteTextLine(report, std::string(8, ' ') + std::string(38, '-'), Io::Check);
  WriteTextLine(
      report,
      std::string(7, ' ') + "jmeno" + std::string(47, ' ') + "(vir ?) velikost",
      Io::Check);
  WriteTextLine(report, std::string(79, static_cast<char>(178)), Io::Check);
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

void RunChecksums(ChecksumRun& run, const DosArguments& arguments) {
  const SavedScreen run_screen = SaveRunScreen();
  if (arguments.count < 2) Halt(0);

  ChecksumScanState& scan = run.ChecksumScan;
  run.ReportPath = arguments.first + "\\konsouc.txt";
  run.LastRunDate = ReadLastRunDate(scan.ReportFile, run.ReportPath);
  run.CheckInterval = IntervalFromText(arguments.second);
  if (DayDifference(run.LastRunDate) > run.CheckInterval) Halt(0);

  // From here on the run counts as done, however it ends.
  StartReport(scan.ReportFile, run.ReportPath);
  DrawChecksumScreen();

  const std::string& first = arguments.first;
  const char letter = UpperCaseLetter(first.empty() ? ' ' : first[0]);
  run.ScanRoot.assign(1, letter);
  if (letter < 'A' || letter > 'Z') {
    ResetScreen();
    WriteLn("Spatne zadany disk: " + first.substr(0, 1));
    WriteLn("Program PRERUSEN !");
    Halt(0);
  }
  run.ScanRoot += ':';

  const std::string db_path = run.ScanRoot + "\\kvarde.chk";
  // Made anew only where a search says there is none, as below the root.
  if (!IsNoEntry(LookForFile(db_path))) {
    OpenChecksumDatabase(scan, db_path);
  } else {
    const IoOutcome created = CreateChecksumDatabase(scan, db_path);
    if (created.LastIoError != 0) {
      FinalErrorBox(created.LastIoMessage);
      NoticeBox(" Na tuto jednotku nelze zapisovat!");
      Halt(0);
    }
  }

  WriteReportHeader(scan.ReportFile);
  ScanRootDirectory(scan, run.ScanRoot);

  CloseChecksumDatabase(scan, Io::Fetch);
  IoErrorText();
  Close(scan.ReportFile, Io::Check);

  WaitTenths(10);
  RestoreRunScreen(run_screen);
}
