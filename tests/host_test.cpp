// The host side of the command line: --help, --version, usage errors, and
// the restore password set with --set-password and checked against its
// hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "platform/bios/bios_start.h"
#include "platform/machine/machine.h"
#include "platform/machine/password.h"
#include "platform/run/host_io.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

// Counts newline characters, so text whose last line has no line end counts one less. A result of
// 1 means exactly one newline.
int Lines(const std::string& s) {
  return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

// A regular file is read whole whatever its length against the read's
// steps (4 KiB growing to 64 KiB), and refused only beyond the bound.
TEST(HostFiles, RegularFileIsReadWholeUpToItsBound) {
  th::TempDir tmp;
  const fs::path f = tmp.path / "in";
  // 4095, 4096 and 4097 straddle the first step, 12289 is 3 * 4096 + 1, and 200000 takes more than
  // three reads of 64 KiB (196608).
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 8192, 12289, 200000};
  for (const size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    // The alphabet repeats every 26 bytes, which divides neither step: 4096 % 26 is 14. A block
    // dropped or read twice therefore shifts the letters and shows in the comparison.
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
    th::WriteFile(f, text);
    std::string got, error;
    // The bound is inclusive: a file of exactly that many bytes is still read.
    ASSERT_TRUE(ReadBoundedFile(f, size, true, got, error)) << error;
    EXPECT_EQ(got, text);
    // With size 0, size - 1 would wrap to the largest size_t and refuse nothing.
    if (size == 0) continue;
    EXPECT_FALSE(ReadBoundedFile(f, size - 1, true, got, error));
    // The message names the bound, not the file's length: 4097 bytes against a bound of 4096 gives
    // "larger than 4096 bytes".
    EXPECT_EQ(error, "larger than " + std::to_string(size - 1) + " bytes");
  }
}

TEST(HostRun, HelpAndVersion) {
  th::RunResult r = th::RunRaw({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  for (const char* opt : {"--machine", "--init-machine", "--console", "--keys",
                          "--screen", "--screens", "--events", "--clock",
                          "--clock-start", "--sound", "--set-password"})
    EXPECT_NE(r.out.find(opt), std::string::npos) << opt;

  r = th::RunRaw({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.out.rfind("kvardelo ", 0), 0u) << r.out;
  EXPECT_EQ(Lines(r.out), 1);
  // Words after the options do not matter; --help is no DOS help.
  r = th::RunRaw({"/?", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("--machine"), std::string::npos);
}

TEST(HostRun, UsageErrorIsOneLineAndExit64) {
  // An unknown option, an option at the end without its value, a value that is not accepted, a
  // value given to a plain switch, and a malformed start time.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"C:", "--machine"}, {"--console=tty"}, {"--help=1"},
      {"--clock-start", "yesterday"}};
  for (const auto& argv : cases) {
    th::RunResult r = th::RunRaw(argv);
    EXPECT_EQ(r.exit_code, 64) << argv[0];
    EXPECT_EQ(r.out, "") << argv[0];
    EXPECT_EQ(r.err.rfind("kvardelo: ", 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err), 1) << r.err;
  }
}

// Loads the machine into this process, as the program does at start.
void StartMachine(const fs::path& dir) {
  // IsRestorePassword takes no machine argument, so this must run before it, and again after each
  // change to the toml file. A failed ASSERT here returns from this helper only; the calling test
  // goes on.
  MachineConfig config;
  MachineState state;
  std::string error;
  ASSERT_TRUE(LoadMachine(dir, config, state, error)) << error;
  ASSERT_TRUE(StartBios(config, state, error)) << error;
}

TEST(HostRun, ShippedPasswordMatchesExactly) {
  th::Machine m = th::NewMachine();
  StartMachine(m.dir);
  EXPECT_TRUE(IsRestorePassword("modra lampa"));
  // Case, a trailing blank, the inner blank and the full length all count.
  for (const char* wrong : {"Modra lampa", "MODRA LAMPA", "modra lampa ",
                            "modralampa", "modra", ""})
    EXPECT_FALSE(IsRestorePassword(wrong)) << wrong;

  // Without a [security] table the shipped password holds as well.
  std::string toml = th::ReadFile(m.Toml());
  // Cuts from the table's heading to the end of the file, so whatever follows it goes too.
  th::WriteFile(m.Toml(), toml.substr(0, toml.find("[security]")));
  StartMachine(m.dir);
  EXPECT_TRUE(IsRestorePassword("modra lampa"));
  EXPECT_FALSE(IsRestorePassword("modra lampa\r"));
}

TEST(HostRun, SetPasswordStoresOnlyItsHash) {
  th::Machine m = th::NewMachine();
  const std::string before = th::ReadFile(m.Toml());
  th::RunResult r = th::RunRaw({"--machine", m.dir.string(), "--set-password"},
                               "zelena zarovka\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the first word is searched for, so even a partial echo of the password fails.
  EXPECT_EQ(r.out.find("zelena"), std::string::npos);
  EXPECT_EQ(r.err.find("zelena"), std::string::npos);

  const std::string after = th::ReadFile(m.Toml());
  EXPECT_EQ(after.find("zelena"), std::string::npos);
  // Only the hash line changed.
  const size_t line = before.find("restore_password = ");
  ASSERT_NE(line, std::string::npos);
  // The offset was found in the old text; equal text ahead of it makes it valid in the new one
  // too.
  EXPECT_EQ(after.substr(0, line), before.substr(0, line));
  // 30 is the length of the literal: 19 for the key and equals sign, 1 for the quote, 10 for the
  // hash's tag.
  EXPECT_EQ(after.compare(line, 30, "restore_password = \"$argon2id$"), 0);
  EXPECT_NE(after.substr(line, after.find('\n', line) - line),
            before.substr(line, before.find('\n', line) - line));

  StartMachine(m.dir);
  EXPECT_TRUE(IsRestorePassword("zelena zarovka"));
  EXPECT_FALSE(IsRestorePassword("modra lampa"));
  // The line end typed after the password is not part of it.
  EXPECT_FALSE(IsRestorePassword("zelena zarovka\n"));
}

TEST(HostRun, SetPasswordAddsMissingSecurityTable) {
  th::Machine m = th::NewMachine();
  std::string toml = th::ReadFile(m.Toml());
  toml = toml.substr(0, toml.find("[security]"));
  th::WriteFile(m.Toml(), toml);
  // A CR LF ending is dropped whole: the check below passes without the CR.
  th::RunResult r = th::RunRaw({"--machine", m.dir.string(), "--set-password"},
                               "krok sun\r\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The old text must survive as an unchanged prefix, so the table can only be added after it.
  EXPECT_EQ(th::ReadFile(m.Toml()).compare(0, toml.size(), toml), 0);
  StartMachine(m.dir);
  EXPECT_TRUE(IsRestorePassword("krok sun"));
  EXPECT_FALSE(IsRestorePassword("modra lampa"));
}

TEST(HostRun, SetPasswordRefusals) {
  th::Machine m = th::NewMachine();
  const std::string before = th::ReadFile(m.Toml());
  struct Case {
    const char* input;
    const char* in_message;
  };
  // No input at all and an empty line get different messages; a tab lies outside printable ASCII.
  for (const Case& c : {Case{"", "no password"}, Case{"\n", "empty"},
                        Case{"tab\there\n", "printable ASCII"}}) {
    th::RunResult r = th::RunRaw({"--machine", m.dir.string(), "--set-password"},
                                 c.input);
    EXPECT_EQ(r.exit_code, 64) << c.in_message;
    EXPECT_NE(r.err.find(c.in_message), std::string::npos) << r.err;
    EXPECT_EQ(th::ReadFile(m.Toml()), before);
  }
  // Not a machine: nothing is made.
  th::TempDir tmp;
  // The password itself is acceptable, so the refusal comes from the folder.
  th::RunResult r = th::RunRaw({"--machine", tmp.path.string(), "--set-password"},
                               "abc\n");
  EXPECT_EQ(r.exit_code, 64);
  EXPECT_TRUE(fs::is_empty(tmp.path));
}

}  // namespace
