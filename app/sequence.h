// Start-up, arguments and the check sequence.
#pragma once

#include "bootguard/disk.h"
#include "checksums/run.h"
#include "cmosguard/cmos.h"
#include "ui/melody.h"
#include "util/arguments.h"

// The state of one run. main makes it and hands it down; each part has
// this one owner, and each procedure is given the parts it works on.
struct RunState {
  DosArguments arguments;
  BackupPaths backup_paths;
  MelodyPlayer melody;
  BootDisk disk;
  CmosCopy cmos;
  ChecksumRun checksums;
};

// The start-up steps before MainSequence: mouse reset, tempo.
void StartUp(RunState& run);
[[noreturn]] void MainSequence(RunState& run);
// The backup paths the arguments settle: the help, or the floppy test,
// which ends the run when the diskette stays missing.
BackupPaths SetUpBackupPaths(const DosArguments& arguments);
bool SystemChecksEnabled(const DosArguments& arguments);
