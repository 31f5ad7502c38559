// Host options: which words are host options and which DOS arguments, the
// two value forms, and usage errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/run/clock.h"
#include "platform/run/options.h"
#include "platform/run/repair_hint.h"
#include "tests/support/harness.h"

namespace {

// Runs the host option parser on word lists and checks what it keeps for the emulator, what it
// hands on to DOS and which words it refuses. Parse builds an argument vector as main would get it
// and returns result, options and error together. Most tests are tables of words with the expected
// outcome. The rest follow parsed values further: ApplyBootDrive puts the boot drive into a
// machine's environment, ParseClockStart turns a start time into milliseconds, and the repair
// command is rebuilt from the stored words and quoted for a shell.
struct Parsed {
  bool ok;
  HostOptions options;
  std::string error;
};

Parsed Parse(std::vector<std::string> words) {
  // The program name takes the place of argv[0]. It has to be inserted before any pointer is
  // taken, because the insertion moves the strings.
  words.insert(words.begin(), "kvardelo");
  std::vector<char*> argv;
  // The pointers lead into words, which is this function's own copy, so the parser gets writable
  // strings that live until the call is over.
  for (std::string& w : words) argv.push_back(w.data());
  // argv ends with a null pointer as in main; the count passed below is that of words and leaves
  // it out.
  argv.push_back(nullptr);
  Parsed p;
  p.ok = ParseHostOptions(static_cast<int>(words.size()), argv.data(),
                          p.options, p.error);
  return p;
}

using Words = std::vector<std::string>;

TEST(OptionsParse, DosArgumentsPassAsTyped) {
  struct Case {
    Words words;
    Words dos_args;
  };
  // In the first case --machine takes m as its value, which leaves C: and -7. Words with a single
  // dash, a lone dash and empty words are DOS arguments. Only the first -- is swallowed; a second
  // one after it is passed on.
  const Case cases[] = {
      {{"--machine", "m", "C:", "-7"}, {"C:", "-7"}},
      {{"/?"}, {"/?"}},
      {{"-0", "a:", "/h", "-", "x"}, {"-0", "a:", "/h", "-", "x"}},
      // Host options may stand after DOS arguments; only -- ends them.
      {{"C:", "--console", "headless", "-7"}, {"C:", "-7"}},
      {{"--", "--machine", "x", "--"}, {"--machine", "x", "--"}},
      {{"--machine=m", "--", "-7"}, {"-7"}},
      {{"A:", "", "b c"}, {"A:", "", "b c"}},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.words);
    ASSERT_TRUE(p.ok) << testing::PrintToString(c.words) << ": " << p.error;
    EXPECT_EQ(p.options.dos_args, c.dos_args) << testing::PrintToString(c.words);
  }
}

TEST(OptionsParse, ValuesInBothForms) {
  // The two forms are mixed on purpose, with a space inside a value and a lone dash as a file
  // name, to show that each value arrives unchanged.
  Parsed p = Parse({"--machine", "/m 1", "--init-machine=new", "--console",
                    "headless", "--keys=-", "--screen", "s.txt", "--screens=d",
                    "--events", "e.jsonl", "--clock=virtual", "--clock-start",
                    "1995-01-03 10:00:00", "--sound=wav:out.wav",
                    "--set-password", "--help", "--version"});
  ASSERT_TRUE(p.ok) << p.error;
  const HostOptions& o = p.options;
  EXPECT_EQ(o.machine_dir, "/m 1");
  EXPECT_EQ(o.init_machine, "new");
  EXPECT_EQ(o.console, ConsoleKind::Headless);
  EXPECT_EQ(o.keys_file, "-");
  EXPECT_EQ(o.screen_file, "s.txt");
  EXPECT_EQ(o.screens_dir, "d");
  EXPECT_EQ(o.events_file, "e.jsonl");
  EXPECT_EQ(o.clock, ClockKind::Virtual);
  EXPECT_EQ(o.clock_start, "1995-01-03 10:00:00");
  EXPECT_EQ(o.sound, "wav:out.wav");
  EXPECT_TRUE(o.set_password && o.help && o.version);
  // An option that failed to take its separate value would leave that word here as a DOS argument.
  EXPECT_TRUE(o.dos_args.empty());

  // The separate form takes the next word whatever it looks like.
  p = Parse({"--keys", "--odd", "--clock", "real", "--console=terminal",
             "--sound", "live"});
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(p.options.keys_file, "--odd");
  EXPECT_EQ(p.options.clock, ClockKind::Real);
  EXPECT_EQ(p.options.console, ConsoleKind::Terminal);
  EXPECT_EQ(p.options.sound, "live");

  p = Parse({});
  ASSERT_TRUE(p.ok);
  // Options that were not given stay unset instead of holding a default, so that later code can
  // tell the two apart; sound is different and starts as \"none\".
  EXPECT_FALSE(p.options.console || p.options.clock || p.options.machine_dir);
  EXPECT_EQ(p.options.sound, "none");
}

TEST(OptionsParse, UsageErrors) {
  struct Case {
    Words words;
    std::string in_message;
  };
  // Option names are case-sensitive, and an unknown one is refused even after a DOS argument. An
  // empty value after = is a different error from a missing one. Dates must exist: 1995 was no
  // leap year, and 1979 lies before the first year allowed.
  const Case cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"C:", "--Machine", "m"}, "--Machine"},
      {{"--=x"}, "unknown option"},
      {{"--machine"}, "needs a value"},
      {{"--machine="}, "non-empty"},
      {{"--help=yes"}, "takes no value"},
      {{"--set-password=x"}, "takes no value"},
      {{"--console", "tty"}, "terminal or headless"},
      {{"--clock=fast"}, "real or virtual"},
      {{"--sound", "beep"}, "none, wav:FILE or live"},
      {{"--sound=wav:"}, "wav:FILE"},
      {{"--clock-start", "1995-01-03T10:00:00"}, "YYYY-MM-DD HH:MM:SS"},
      {{"--clock-start=1995-02-29 10:00:00"}, "YYYY-MM-DD HH:MM:SS"},
      {{"--clock-start", "1979-12-31 23:59:59"}, "YYYY-MM-DD HH:MM:SS"},
      {{"--boot", "B:"}, "A: or C:"},
      {{"--boot=A"}, "A: or C:"},
      {{"--boot", "A:\\"}, "A: or C:"},
      {{"--demo-programs"}, "--init-machine"},
      {{"--image-drives"}, "--init-machine"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.words);
    EXPECT_FALSE(p.ok) << testing::PrintToString(c.words);
    EXPECT_NE(p.error.find(c.in_message), std::string::npos)
        << testing::PrintToString(c.words) << ": " << p.error;
    // The text is printed as one line, so it may not contain a line break of its own.
    EXPECT_EQ(p.error.find('\n'), std::string::npos) << p.error;
  }
}

TEST(OptionsParse, BootDrive) {
  const std::pair<const char*, char> cases[] = {
      {"A:", 'A'}, {"a:", 'A'}, {"C:", 'C'}, {"c:", 'C'}};
  for (const auto& [value, letter] : cases) {
    // The C: at the end must stay a DOS argument, not be taken for a second value of --boot.
    Parsed p = Parse({"--boot", value, "C:"});
    ASSERT_TRUE(p.ok) << value << ": " << p.error;
    EXPECT_EQ(p.options.boot_drive, letter) << value;
    EXPECT_EQ(p.options.dos_args, Words{"C:"});
  }
  // A drive among the DOS arguments does not choose the boot drive.
  EXPECT_FALSE(Parse({"C:"}).options.boot_drive.has_value());
}

// --boot sets COMSPEC for the run and leaves the rest of the environment,
// its order included; the drive must hold a medium.
TEST(OptionsBoot, ComspecFollowsTheBootDrive) {
  MachineConfig config;
  config.drives['A'] = DriveConfig{'A', "/a", true, false};
  config.drives['C'] = DriveConfig{'C', "/c", true, false};
  // The name is in lower case and stands in the middle, so the change has to find it regardless of
  // case and keep both its spelling and its place.
  config.env = {{"PATH", "C:\\DOS"}, {"comspec", "C:\\COMMAND.COM"}, {"X", "1"}};
  HostOptions options;
  std::string error;
  // Without --boot the call succeeds and leaves the environment alone.
  ASSERT_TRUE(ApplyBootDrive(options, config, error));
  EXPECT_EQ(config.env[1].second, "C:\\COMMAND.COM");

  options.boot_drive = 'A';
  ASSERT_TRUE(ApplyBootDrive(options, config, error)) << error;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PATH", "C:\\DOS"}, {"comspec", "A:\\COMMAND.COM"}, {"X", "1"}};
  EXPECT_EQ(config.env, expected);

  // No COMSPEC at all: it is added.
  config.env = {{"PATH", "C:\\DOS"}};
  options.boot_drive = 'C';
  ASSERT_TRUE(ApplyBootDrive(options, config, error)) << error;
  ASSERT_EQ(config.env.size(), 2u);
  // The new entry goes to the end, in capitals, behind the variables already there.
  EXPECT_EQ(config.env[1], (std::pair<std::string, std::string>{"COMSPEC", "C:\\COMMAND.COM"}));

  // Ejected, or no such drive.
  options.boot_drive = 'A';
  // A drive that exists but holds no medium is refused just like one that is not configured, which
  // the erase below checks.
  config.drives['A'].inserted = false;
  EXPECT_FALSE(ApplyBootDrive(options, config, error));
  EXPECT_NE(error.find("--boot A:"), std::string::npos) << error;
  config.drives.erase('A');
  EXPECT_FALSE(ApplyBootDrive(options, config, error));
}

TEST(OptionsParse, ClockStartTimes) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ms;
  };
  // Expected values as `date -u -d '...' +%s` gives them, times 1000.
  const Case cases[] = {
      {"1980-01-01 00:00:00", true, 315532800000},
      {"1995-01-03 10:00:00", true, 789127200000},
      {"2000-02-29 12:34:56", true, 951827696000},
      {"2099-12-31 23:59:59", true, 4102444799000},
      {"2100-01-01 00:00:00", false, 0},
      {"1999-02-29 00:00:00", false, 0},
      {"1995-13-01 00:00:00", false, 0},
      {"1995-04-31 00:00:00", false, 0},
      {"1995-01-03 24:00:00", false, 0},
      {"1995-01-03 10:60:00", false, 0},
      {"1995-01-03 10:00", false, 0},
      {"1995-1-03 10:00:000", false, 0},
      {"1995-01-03 10:00:0x", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value that no case expects, so a call that reports success without storing a
    // time is noticed.
    int64_t ms = -1;
    EXPECT_EQ(ParseClockStart(c.text, ms), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ms, c.ms) << c.text;
    }
  }
}

// The repair command repeats the command line as given with --boot A: in
// place of any --boot, the DOS arguments and a lone -- included.
TEST(OptionsRepairCommand, RepeatsTheCommandLineWithBootFromA) {
  struct Case {
    Words words;
    std::string command;
  };
  // --boot goes together with its value in either form, and the new one is put first. After -- the
  // words --boot C: are DOS arguments and stay. The ? in /? is a shell wildcard, hence its quotes.
  const Case cases[] = {
      {{"C:"}, "kvardelo --boot A: C:"},
      {{"--machine", "m", "--boot", "C:", "C:", "-7"},
       "kvardelo --boot A: --machine m C: -7"},
      {{"--boot=c:", "--machine=m", "--", "--boot", "C:"},
       "kvardelo --boot A: --machine=m -- --boot C:"},
      {{"--machine", "my disk", "/?"}, "kvardelo --boot A: --machine 'my disk' '/?'"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.words);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(RepairCommandLine(p.options.command_words), c.command)
        << testing::PrintToString(c.words);
  }
}

// Every word, quoted, reads back in a shell as it was, and what is shown
// holds no byte that a terminal could act on.
TEST(OptionsRepairCommand, QuotedWordsReadBackInAShell) {
  // Covers quotes, blanks, an empty word, expansions, wildcards, a comment sign, control
  // characters and bytes outside ASCII.
  const std::string words[] = {
      "C:", "/?", "it's", "a b", "", "$HOME", "`id`", "a\nb", "\x1b[2Jx",
      "caf\xc3\xa9", "*", "~", "#x", "back\\slash", "it's\x07", "a=b"};
  for (const std::string& w : words) {
    const std::string quoted = ShellQuoteWord(w);
    // Bytes from 0x80 up fail either way: they are negative where char is signed and above 0x7f
    // where it is not.
    for (const char c : quoted)
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << testing::PrintToString(quoted);
    std::string out;
    // There are two layers: the outer quoting brings the command whole to bash, which then undoes
    // the quoting under test. printf %s adds no newline, so the output can be compared byte for
    // byte.
    ASSERT_EQ(th::Shell("bash -c " + th::ShellQuote("printf %s " + quoted), out), 0)
        << quoted;
    EXPECT_EQ(out, w) << testing::PrintToString(quoted);
  }
  // First on a line, NAME=VALUE would be an assignment.
  EXPECT_EQ(ShellQuoteWord("a=b", true), "'a=b'");
  // Further along the line the same word is an ordinary argument and needs no quotes.
  EXPECT_EQ(ShellQuoteWord("a=b"), "a=b");
}

}  // namespace
