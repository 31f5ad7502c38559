// Host options: the command line of the program on the host, its usage
// and version texts, and the host's standard streams.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run/clock.h"

enum class ConsoleKind { Terminal, Headless };

struct HostOptions {
  std::optional<std::filesystem::path> machine_dir;  // --machine
  std::optional<std::filesystem::path> init_machine; // --init-machine
  bool image_drives = false;                          // --image-drives
  bool demo_programs = false;                         // --demo-programs
  std::optional<ConsoleKind> console;                 // --console
  std::optional<std::string> keys_file;               // --keys ("-" = stdin)
  std::optional<std::string> keys_text;               // tests: script text
  std::optional<std::filesystem::path> screen_file;   // --screen
  std::optional<std::filesystem::path> screens_dir;   // --screens
  std::optional<std::filesystem::path> events_file;   // --events ("-" = stdout)
  std::optional<ClockKind> clock;                     // --clock
  std::optional<std::string> clock_start;             // --clock-start
  std::string sound = "none";                         // --sound
  std::optional<char> boot_drive;                     // --boot: 'A' or 'C'
  bool set_password = false;                          // --set-password
  bool help = false;                                  // --help
  bool version = false;                               // --version
  std::vector<std::string> dos_args;                  // DOS arguments
  // The command line as given, the program's name first and --boot left
  // out: the repair hint repeats it.
  std::vector<std::string> command_words;
};

// Parses the command line. On a usage error returns false with a message
// (without the "kvardelo: " prefix).
bool ParseHostOptions(int argc, char** argv, HostOptions& options,
                      std::string& error);

// "YYYY-MM-DD HH:MM:SS" as milliseconds since 1970-01-01 00:00:00 of the
// same calendar. False for any other form or an impossible date or time.
bool ParseClockStart(std::string_view text, int64_t& ms);

// Host usage (--help) and version (--version) texts, each ending in a line
// break.
std::string HostUsageText();
std::string HostVersionText();

// Writes text to standard output and flushes it; false with a message
// when it cannot be written (a full disk, a closed pipe).
bool WriteStandardOutput(const std::string& text, std::string& error);

// True when standard input and standard output are both terminals.
bool StdioIsTerminal();
