// The console's start and finish, as main and the program's end call
// them: the backend (headless or terminal) and the speaker that the host
// options ask for, attached to the console core. And what the console and
// the layer that runs the program on it (DOS, above it) give each other:
// its hooks, and the idle step of its clock readings.
#pragma once

#include <functional>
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

struct MediumChange;
// What the console asks of the layer above it that runs the program (DOS),
// given by that layer at its start; empty hooks have nothing to do. They
// belong to that layer, so a fresh start of the console keeps them.
struct ConsoleHooks {
  // At the one point before the program waits for a key: the writes held
  // back reach the host (a host that refuses them is a host error).
  std::function<void()> before_key_wait;
  // A medium change of the key script (<insert A>, <eject A>, <protect A>,
  // <unprotect A>), made on the drive it names.
  std::function<void(const MediumChange&)> change_medium;
};
void SetConsoleHooks(ConsoleHooks hooks);

// Gives the console a moment between clock readings: keys typed by now
// reach the keyboard buffer and the display may be brought up to date.
// Harmless before StartConsole.
void ConsoleIdle();
