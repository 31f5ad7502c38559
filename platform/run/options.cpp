// Host options: long options that begin with "--" wherever they stand, a
// lone "--" ending them; every other word is a DOS argument as typed.
#include "platform/run/options.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/run/calendar.h"
#include "platform/run/clock.h"

#ifndef KVARDELO_VERSION
// Stands in when the build defines no version: the program still compiles, and the version text
// reads "kvardelo unknown".
#define KVARDELO_VERSION "unknown"
#endif

// Reads exactly count decimal digits starting at pos. A sign or a space fails like any other
// non-digit, so value is never negative. The length of text is not checked here: the caller must
// make sure that pos + count lies within it.
static bool ReadDigits(std::string_view text, size_t pos, size_t count,
                       int& value) {
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// Takes only the fixed 19-character form, so every field needs its leading zeros. ms is written on
// success alone. No time zone enters into it: the time is counted as local calendar time, the way
// StartClock takes it. "1980-01-01 00:00:00" is day 3652 and gives 315532800000.
bool ParseClockStart(std::string_view text, int64_t& ms) {
  // YYYY-MM-DD HH:MM:SS
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' ||
      text[10] != ' ' || text[13] != ':' || text[16] != ':')
    return false;
  int year, month, day, hour, minute, second;
  // The offsets are in range because the size was checked above. Past this test all six numbers
  // are set; on a failure some are not, and none is used.
  if (!ReadDigits(text, 0, 4, year) || !ReadDigits(text, 5, 2, month) ||
      !ReadDigits(text, 8, 2, day) || !ReadDigits(text, 11, 2, hour) ||
      !ReadDigits(text, 14, 2, minute) || !ReadDigits(text, 17, 2, second))
    return false;
  // The DOS calendar runs from 1980 to 2099.
  if (year < 1980 || year > 2099) return false;
  // The month must be in range before DaysFromCivil, which takes it as it stands. For the day only
  // the lower bound is tested here; the way there and back below finds one that is too large.
  if (month < 1 || month > 12 || day < 1) return false;
  const int64_t days = DaysFromCivil(year, month, day);
  // An impossible day (31 April, 29 February of a common year) comes back
  // as another date.
  const CivilDate date = CivilFromDays(days);
  // 31 April gives the same day count as 1 May and comes back as month 5, day 1, so it is refused.
  // The year needs no test: two digits allow at most day 99, which cannot reach the same month of
  // another year.
  if (date.month != month || date.day != day) return false;
  // Upper bounds are enough, as ReadDigits yields nothing below 0. A leap second, written as 60,
  // is refused.
  if (hour > 23 || minute > 59 || second > 59) return false;
  ms = (days * 86400 + hour * 3600 + minute * 60 + second) * 1000;
  return true;
}

std::string HostVersionText() {
  return std::string("kvardelo ") + KVARDELO_VERSION + "\n";
}

// Nothing ties this text to kOptions: an option added to the table has to be described here by
// hand.
std::string HostUsageText() {
  return
      "Usage: kvardelo [HOST OPTIONS] [DOS ARGUMENTS]\n"
      "\n"
      "Runs KVARDELO on an emulated PC (a machine folder). Host options begin\n"
      "with --; a lone -- ends them. Every other word is passed to the program\n"
      "as a DOS argument (for its own help, run: kvardelo /?).\n"
      "\n"
      "  --machine DIR          the machine folder (default: $KVARDELO_MACHINE,\n"
      "                         else $XDG_DATA_HOME/kvardelo/machine)\n"
      "  --init-machine DIR     create a fresh demo machine in DIR and exit\n"
      "  --image-drives         with --init-machine: C: and A: in disk images\n"
      "  --demo-programs        with --init-machine: a few small DOS programs on C:\n"
      "  --console terminal|headless\n"
      "  --keys FILE|-          headless: the key script (- reads standard input)\n"
      "  --screen FILE          headless: write the last screen to FILE\n"
      "  --screens DIR          headless: a screen dump at every wait for a key\n"
      "  --events FILE|-        write the machine's events as JSON Lines (- to\n"
      "                         standard output, headless)\n"
      "  --clock real|virtual   default: real on a terminal, virtual headless\n"
      "  --clock-start \"YYYY-MM-DD HH:MM:SS\"\n"
      "                         the machine clock's time at start\n"
      "  --sound none|wav:FILE|live\n"
      "  --boot A:|C:           the drive the machine was started from, for this\n"
      "                         run (--boot A: to repair from the diskette)\n"
      "  --set-password         set the restore password and exit\n"
      "  --help, --version      this text, the version\n"
      "\n"
      "On a terminal, Ctrl+] ends the run at any moment (a halted machine too).\n"
      "\n"
      "Exit codes: 0 orderly end, N runtime error N, 64 usage or machine error,\n"
      "65 key script exhausted, 66 machine halted, 67 machine restart,\n"
      "68 stopped with Ctrl+].\n";
}

// fwrite may only fill the stream's buffer, so the flush is what brings out a full disk or a
// closed pipe while it can still be reported.
bool WriteStandardOutput(const std::string& text, std::string& error) {
  const size_t n = std::fwrite(text.data(), 1, text.size(), stdout);
  if (n != text.size() || std::fflush(stdout) != 0 || std::ferror(stdout)) {
    error = std::string("cannot write to standard output: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Both ends must be terminals: a pipe or a file on either side gives false.
bool StdioIsTerminal() {
  return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO);
}

namespace {

enum class Arg { None, Required };

struct OptionSpec {
  const char* name;
  Arg arg;
};

// Names stand without their leading dashes. The Arg kind decides whether the parser takes the next
// word as a value, and each name here needs its branch in ApplyOption, which accepts a name it has
// no branch for without a word.
constexpr OptionSpec kOptions[] = {
    {"machine", Arg::Required},   {"init-machine", Arg::Required},
    {"console", Arg::Required},   {"keys", Arg::Required},
    {"screen", Arg::Required},    {"screens", Arg::Required},
    {"events", Arg::Required},    {"clock", Arg::Required},
    {"clock-start", Arg::Required}, {"sound", Arg::Required},
    {"boot", Arg::Required},      {"demo-programs", Arg::None},
    {"set-password", Arg::None},  {"help", Arg::None},
    {"version", Arg::None},       {"image-drives", Arg::None},
};

// Stores one option's value; false with a message when the value is bad.
bool ApplyOption(std::string_view name, const std::string& value,
                 HostOptions& o, std::string& error) {
  // An empty value can arrive as "--keys=" or as an empty word after the option.
  auto need_nonempty = [&]() {
    if (!value.empty()) return true;
    error = "--" + std::string(name) + " needs a non-empty value";
    return false;
  };
  if (name == "machine") {
    if (!need_nonempty()) return false;
    o.machine_dir = value;
  } else if (name == "init-machine") {
    if (!need_nonempty()) return false;
    o.init_machine = value;
  } else if (name == "image-drives") {
    o.image_drives = true;
  } else if (name == "console") {
    if (value == "terminal") {
      o.console = ConsoleKind::Terminal;
    } else if (value == "headless") {
      o.console = ConsoleKind::Headless;
    } else {
      error = "--console must be terminal or headless, not '" + value + "'";
      return false;
    }
  } else if (name == "keys") {
    if (!need_nonempty()) return false;
    o.keys_file = value;
  } else if (name == "screen") {
    if (!need_nonempty()) return false;
    o.screen_file = value;
  } else if (name == "screens") {
    if (!need_nonempty()) return false;
    o.screens_dir = value;
  } else if (name == "events") {
    if (!need_nonempty()) return false;
    o.events_file = value;
  } else if (name == "clock") {
    if (value == "real") {
      o.clock = ClockKind::Real;
    } else if (value == "virtual") {
      o.clock = ClockKind::Virtual;
    } else {
      error = "--clock must be real or virtual, not '" + value + "'";
      return false;
    }
  } else if (name == "clock-start") {
    // Parsed only to refuse a bad time early: the option keeps the text, and ms is dropped.
    int64_t ms;
    if (!ParseClockStart(value, ms)) {
      error = "--clock-start needs a time \"YYYY-MM-DD HH:MM:SS\" from 1980 "
              "to 2099, not '" + value + "'";
      return false;
    }
    o.clock_start = value;
  } else if (name == "sound") {
    // The prefix has 4 characters, so "wav:" without a file name is refused and "wav:a" passes.
    if (value == "none" || value == "live" ||
        (value.rfind("wav:", 0) == 0 && value.size() > 4)) {
      o.sound = value;
    } else {
      error = "--sound must be none, wav:FILE or live, not '" + value + "'";
      return false;
    }
  } else if (name == "boot") {
    if (value == "A:" || value == "a:") {
      o.boot_drive = 'A';
    } else if (value == "C:" || value == "c:") {
      o.boot_drive = 'C';
    } else {
      error = "--boot must be A: or C:, not '" + value + "'";
      return false;
    }
  } else if (name == "demo-programs") {
    o.demo_programs = true;
  } else if (name == "set-password") {
    o.set_password = true;
  } else if (name == "help") {
    o.help = true;
  } else if (name == "version") {
    o.version = true;
  }
  return true;
}

}  // namespace

// Sorts the words into option fields, dos_args and command_words. An option given twice keeps its
// last value. On false, error is set and options holds what was read up to the bad word.
bool ParseHostOptions(int argc, char** argv, HostOptions& options,
                      std::string& error) {
  options = HostOptions{};
  options.command_words.push_back(argc > 0 && argv[0] ? argv[0] : "kvardelo");
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // A lone "-", "-x" or "/?" is a DOS argument, and after the ending "--" so is "--help".
    if (options_ended || word.size() < 2 || word.compare(0, 2, "--") != 0) {
      options.dos_args.push_back(word);
      options.command_words.push_back(word);
      continue;
    }
    options.command_words.push_back(word);
    // The ending "--" stays in command_words but does not reach dos_args. A second one does, as a
    // plain word.
    if (word == "--") {
      options_ended = true;
      continue;
    }
    // Only the first "=" splits: "--keys=a=b" has the value "a=b". For "--boot=A:" eq is 6, and
    // the 4 characters from position 2 are the name.
    const size_t eq = word.find('=');
    const std::string name =
        word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : kOptions)
      if (name == s.name) spec = &s;
    if (!spec) {
      error = "unknown option '" + word.substr(0, eq) +
              "' (see kvardelo --help)";
      return false;
    }
    std::string value;
    if (spec->arg == Arg::None) {
      if (eq != std::string::npos) {
        error = "option '--" + name + "' takes no value";
        return false;
      }
    } else if (eq != std::string::npos) {
      value = word.substr(eq + 1);
    } else if (i + 1 < argc) {
      // The next word is the value whatever it looks like, even one that begins with "--"; moving
      // i on keeps the loop from reading it again.
      value = argv[++i];
      // The trimming of --boot below counts on this entry: "--boot A:" has added two words,
      // "--boot=A:" only one.
      options.command_words.push_back(value);
    } else {
      error = "option '--" + name + "' needs a value";
      return false;
    }
    if (!ApplyOption(name, value, options, error)) return false;
    // The repair hint gives its own --boot.
    if (name == "boot")
      options.command_words.resize(options.command_words.size() -
                                   (eq == std::string::npos ? 2 : 1));
  }
  // Tested after the loop, since --init-machine may stand before or after the options that need
  // it.
  if (options.demo_programs && !options.init_machine) {
    error = "--demo-programs goes with --init-machine DIR";
    return false;
  }
  if (options.image_drives && !options.init_machine) {
    error = "--image-drives goes with --init-machine DIR";
    return false;
  }
  return true;
}
