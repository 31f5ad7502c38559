// The check of the program's own file: its length and the sum of its first
// 32 bytes against the values stamped into it after linking.
#include "app/selfcheck.h"

#include <string>

#include "platform/console/console.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/iotext.h"
#include "ui/windows.h"
#include "util/arguments.h"
#include "util/files.h"
#include "util/text.h"

namespace {

// Volatile, so that the compiler cannot fold the placeholder zeros into the
// code: the values are read from the file image as the stamp left them.
volatile const ProgramStamp kProgramStamp = {
    {kStampMagic[0], kStampMagic[1], kStampMagic[2], kStampMagic[3],
     kStampMagic[4], kStampMagic[5], kStampMagic[6], kStampMagic[7],
     kStampMagic[8], kStampMagic[9], kStampMagic[10], kStampMagic[11],
     kStampMagic[12], kStampMagic[13], kStampMagic[14], kStampMagic[15]},
    0,
    0};

}  // namespace

uint32_t ExpectedProgramLength() { return kProgramStamp.length; }

uint16_t ExpectedHeaderSum() { return kProgramStamp.header_sum; }

void SelfCheck(const DosArguments& arguments) {
  const std::string path = CutText(arguments.program);

  DosFile program;
  AssignProgramFile(program);
  SetFileMode(kReadOnlyMode);
  Reset(program, 1, Io::Fetch);
  const IoOutcome opened = IoErrorText();
  if (opened.LastIoError != 0) {
    FinalErrorBox(opened.LastIoMessage);
    Halt(0);
  }

  // Unchecked: a failure after a successful open is a runtime error.
  const uint32_t length = static_cast<uint32_t>(FileSize(program));
  uint8_t header[kHeaderBytes] = {};
  uint16_t delivered = 0;
  BlockRead(program, header, kHeaderBytes, &delivered);
  Close(program);

  uint16_t sum = 0;
  for (uint16_t i = 0; i < delivered && i < kHeaderBytes; ++i)
    sum = static_cast<uint16_t>(sum + header[i]);

  if (length == ExpectedProgramLength() && sum == ExpectedHeaderSum()) return;

  ResetScreen();
  ErrorBox(" Soubor \"" + path + "\" je nakazen virem !");
  DrawWindow(1, 8, 79, 25, kBlack, kLightGray, kNoFrame);
  WriteLn();
  WriteLn(" Program PRERUSEN !");
  Halt(0);
}
