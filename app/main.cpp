// KVARDELO on a Linux host: host options, the machine folder, the start of
// the emulated PC, then the program itself.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <string>

#include "app/sequence.h"
#include "platform/bios/bios_start.h"
#include "platform/console/console_start.h"
#include "platform/dos/dos_start.h"
#include "platform/finish.h"
#include "platform/machine/demo.h"
#include "platform/machine/locks.h"
#include "platform/machine/machine.h"
#include "platform/machine/password.h"
#include "platform/pc.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"
#include "platform/run/events.h"
#include "platform/run/options.h"

namespace fs = std::filesystem;

namespace {

// Turns the command line into one of three outcomes: printing help or version text, preparing a
// machine folder (creating it or storing its password), or running the program on an emulated PC.
// Run hands the result of each step that can fail to Check, and later steps rely on the earlier
// ones having succeeded. The folder is locked before its state is loaded, and BIOS, clock, DOS and
// console start in that order before MainSequence.
void Check(bool ok, const std::string& error) {
  // The message comes by reference because callers fill it in the same call that passes it: a copy
  // could be made before the step has written its text.
  if (!ok) HostError(error);
}

// The default folder becomes a demo machine the first time it is used.
fs::path DefaultMachine() {
  fs::path dir = DefaultMachineDir();
  std::error_code ec;
  if (!fs::exists(dir, ec) || (fs::is_directory(dir, ec) && fs::is_empty(dir, ec))) {
    std::string error;
    Check(InitMachine(dir, error), error);
    WriteHostLine(NewMachineLine(dir, true));
  }
  return dir;
}

// Options that ask for two things that exclude each other.
bool CheckConflicts(const HostOptions& o, std::string& error) {
  auto run_option = [&]() -> const char* {
    if (o.keys_file) return "--keys";
    if (o.screen_file) return "--screen";
    if (o.screens_dir) return "--screens";
    if (o.events_file) return "--events";
    return nullptr;
  };
  if (o.help || o.version) return true;
  if (o.init_machine && o.set_password) {
    error = "--init-machine and --set-password cannot be used together";
    return false;
  }
  if (o.init_machine && o.machine_dir) {
    error = "--init-machine and --machine cannot be used together";
    return false;
  }
  // At most one of the two is set here, as the pair was rejected above. For example,
  // --set-password with --keys gives "--set-password runs no machine; --keys cannot be used with
  // it".
  const char* what = o.init_machine ? "--init-machine" : o.set_password ? "--set-password" : nullptr;
  if (what && run_option()) {
    error = std::string(what) + " runs no machine; " + run_option() +
            " cannot be used with it";
    return false;
  }
  return true;
}

// The run of the program; it returns only when it runs no machine (help,
// version, a new machine, a new password), else it ends by a ProgramEnd.
void Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
  // The emulated PC of this run, which owns the platform's state: made
  // first, ended after the finishing steps, as main returns.
  Pc pc;
  // Every end of the program comes here, thrown from wherever it happened,
  // and is finished in order. The last guard: whatever else escapes is one
  // host error line, not an abort.
  std::string failure;
  try {
    Run(argc, argv);
    return 0;  // no machine was run
  } catch (const ProgramEnd& end) {
    return FinishProgram(end);
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (const std::exception& e) {
    failure = std::string("unexpected failure: ") + e.what();
  } catch (...) {
    failure = "unexpected failure";
  }
  WriteHostLine(failure);
  return FinishProgram(ProgramEnd{64, ProgramEnd::kHostError});
}

namespace {

void Run(int argc, char** argv) {
  InstallRunSignals(false);
  HostOptions options;
  std::string error;
  Check(ParseHostOptions(argc, argv, options, error), error);
  Check(CheckConflicts(options, error), error);
  if (options.help || options.version) {
    const std::string text = options.help ? HostUsageText() : HostVersionText();
    Check(WriteStandardOutput(text, error), error);
    return;
  }
  if (options.init_machine) {
    Check(InitMachine(*options.init_machine, error, options.image_drives), error);
    if (options.demo_programs)
      Check(WriteDemoPrograms(*options.init_machine, options.image_drives, error), error);
    Check(WriteStandardOutput(NewMachineLine(*options.init_machine, false) + "\n", error),
          error);
    return;
  }

  const fs::path dir = options.machine_dir ? *options.machine_dir : DefaultMachine();
  // One run per machine, from here to the end of the process.
  Check(LockMachineFolder(dir, error), error);
  if (options.set_password) {
    std::string password;
    Check(ReadNewPassword(password, error), error);
    const bool stored = StorePasswordHash(dir, password, error);
    WipeSecret(password);
    Check(stored, error);
    Check(WriteStandardOutput(PasswordChangedLine(dir) + "\n", error), error);
    return;
  }

  MachineConfig config;
  MachineState state;
  Check(LoadMachine(dir, config, state, error), error);
  Check(ApplyBootDrive(options, config, error), error);
  Check(CheckOutputsSpareMachine(options, config, error), error);

  // The standard streams are asked only when --console leaves it open.
  const ConsoleKind console =
      options.console ? *options.console
      : StdioIsTerminal() ? ConsoleKind::Terminal : ConsoleKind::Headless;
  const ClockKind clock = options.clock.value_or(
      console == ConsoleKind::Terminal ? ClockKind::Real : ClockKind::Virtual);
  int64_t start_ms = 0;
  if (!options.clock_start || !ParseClockStart(*options.clock_start, start_ms))
    start_ms = HostLocalNowMs() + state.clock_offset_ms;

  InstallRunSignals(console == ConsoleKind::Headless);
  Check(StartBios(config, state, error), error);
  StartClock(clock, start_ms);
  NoteClockBaseline();
  Check(StartDos(config, options.dos_args, error), error);
  SetRunConsoleKind(console);
  if (options.events_file) Check(OpenEvents(*options.events_file, error), error);
  Check(StartConsole(options, console, error), error);

  // The state of the run, handed down from here.
  RunState run;
  StartUp(run);
  MainSequence(run);
  EndProgram(0);
}

}  // namespace
