// The console's start and finish, as main and the program's end call
// them: the backend (headless or terminal) and the speaker that the host
// options ask for, attached to the console core.
#pragma once

#include <string>

#include "platform/run/options.h"

// The console with its backend, keys, screen dumps and sound.
bool StartConsole(const HostOptions& options, ConsoleKind kind,
                  std::string& error);
// Called once at the end of the run: the last screen to --screen, the
// final dump, stdout (headless), the terminal given back.
void FinishConsole();
// True once the run's backend is attached: from then on the end of the
// run, a host error's included, has screen outputs to finish.
bool ConsoleAttached();
// The halted machine's wait on a terminal: returns at the escape key, when
// the terminal goes away, or when a signal asks for the end. Headless it
// returns at once.
void ConsoleWaitHalted();
