// Start-up, arguments and the check sequence.
#pragma once

#include "util/arguments.h"

// The start-up steps before MainSequence: console, mouse reset, tempo.
void StartUp();
[[noreturn]] void MainSequence();
// Settles the backup paths from Arguments: the help, or the floppy test.
void SetUpBackupPaths();
bool SystemChecksEnabled();
