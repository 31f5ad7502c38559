// The program's end as main carries it out: the end thrown from wherever
// the program ended reaches main, which finishes the console, the files,
// the events and the machine's state here, in that order.
#include "platform/finish.h"

#include <cstdio>
#include <string>

#include "platform/bios/bios_start.h"
#include "platform/bios/disk_image.h"
#include "platform/console/console_start.h"
#include "platform/dos.h"
#include "platform/dos/dos_start.h"
#include "platform/machine/machine.h"
#include "platform/run/end.h"
#include "platform/run/events.h"
#include "platform/run/options.h"

namespace {

// One finishing step. A step that ends the program again (a runtime error
// while closing a file, say) ends only that step: the next one runs, and a
// failure outranks an orderly end.
template <typename Step>
void RunStep(int& code, Step step) {
  try {
    step();
  } catch (const ProgramEnd& again) {
    if (again.code != 0) code = again.code;
  }
}

void SaveStateAtEnd(int& code) {
  std::string error;
  if (!SaveStateIfChanged(error)) {
    WriteHostLine(error);
    // The run did not end in order if what it changed is lost: a host
    // error, whatever the end would have said (a restart included).
    code = 64;
  }
}

// What images read through a cache still hold goes to them; a host that
// refuses it is a host error, whatever the end would have said.
void WriteBackImagesAtEnd(int& code) {
  std::string error;
  if (!WriteBackQemuImages(error)) {
    WriteHostLine(error);
    code = 64;
  }
}

}  // namespace

int FinishProgram(const ProgramEnd& end) {
  BeginFinishing();
  int code = end.code;
  if (end.kind != ProgramEnd::kHostError) {
    if (end.kind == ProgramEnd::kHalted && RunConsoleKind() == ConsoleKind::Terminal) {
      // The halted machine waits on its terminal with its files closed,
      // its events closed and its state saved, as after an end, until the
      // escape key, the terminal going away or a signal.
      RunStep(code, CloseAllFiles);
      RunStep(code, [&] { WriteBackImagesAtEnd(code); });
      RunStep(code, CloseEvents);
      RunStep(code, [&] { SaveStateAtEnd(code); });
      RunStep(code, [&] {
        ConsoleWaitHalted();
        if (const int signalled = PendingEndCode(); signalled > 128) code = signalled;
      });
    }
    RunStep(code, FinishConsole);
    RunStep(code, CloseAllFiles);
    RunStep(code, [&] { WriteBackImagesAtEnd(code); });
    RunStep(code, [&] { EmitEvent("exit", {{"code", code}}); });
    RunStep(code, CloseEvents);
    RunStep(code, [&] { SaveStateAtEnd(code); });
    RunStep(code, ReportDeviceFailures);
  } else if (ConsoleAttached()) {
    // A host error in the middle of the run: the last screen still goes to
    // its outputs and the exit event is written, as at every end; the
    // files, images and state stay as a killed run leaves them.
    RunStep(code, FinishConsole);
    RunStep(code, [&] { EmitEvent("exit", {{"code", code}}); });
    RunStep(code, CloseEvents);
  }
  WriteClosingHostLine();
  std::fflush(nullptr);
  EndFinishing();
  return code;
}
