// The program's check of its own file, run on copies of the built
// executable, and the post-build stamp step that makes the check possible.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/selfcheck.h"
#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

// The help asked for on the command line: a sound copy shows page 1 and
// ends after three keys; an infected copy must never get that far.
const std::vector<std::string> kHelpArgs = {"/?"};
const std::string kHelpFirstLine = "Navod pro";
// The infection box beeps for about 3.25 s; the key comes after it, so the
// box's key read is a wait of its own (and gets a screen dump).
const std::string kOneKeyAfterBeep = "<after 10s>x";

struct ProgramCopy {
  th::TempDir dir;
  fs::path path;
  explicit ProgramCopy(const std::string& name = "kvardelo") {
    path = dir.path / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(th::ProgramPath(), path);
    fs::permissions(path, fs::perms::owner_all);
  }
  std::string Bytes() const { return th::ReadFile(path); }
  void SetBytes(const std::string& bytes) const { th::WriteFile(path, bytes); }
};

bool AnyScreenShows(const th::RunResult& r, const std::string& text) {
  if (r.screen.AllText().find(text) != std::string::npos) return true;
  for (const th::Screen& s : r.screens)
    if (s.AllText().find(text) != std::string::npos) return true;
  return false;
}

// What an infected copy leaves: a cleared black screen with the verdict on
// row 9 and nothing else, exit code 0, one key read (the box's), no help.
void ExpectReportedInfected(const th::RunResult& r, const fs::path& program) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string message =
      " Soubor \"" + program.string() + "\" je nakazen virem !";
  ASSERT_EQ(r.screens.size(), 1u) << r.screen.AllText();
  const th::Screen& box = r.screens[0];
  EXPECT_EQ(box.Text(4, 4, static_cast<int>(message.size())), message);
  EXPECT_EQ(box.Attr(4, 4), 0x4F);  // white on red
  EXPECT_EQ(box.Row(1), std::string(80, ' '));  // ResetScreen came first

  std::string expected(8, '\n');
  expected += " Program PRERUSEN !";
  expected += std::string(16, '\n');
  EXPECT_EQ(r.screen.AllText(), expected);
  EXPECT_EQ(r.screen.Attr(1, 9), 0x07);
  EXPECT_EQ(r.Events("key").size(), 1u);
  EXPECT_FALSE(AnyScreenShows(r, kHelpFirstLine));
}

th::RunResult RunInfectedCopy(const th::Machine& m, const ProgramCopy& copy) {
  th::RunOptions o;
  o.args = kHelpArgs;
  o.keys = kOneKeyAfterBeep;
  o.screens = true;
  o.program = copy.path;
  return th::Run(m, o);
}

// A copy asked for the help, with three keys for the three pages.
th::RunResult RunCopyWithHelp(const th::Machine& m, const ProgramCopy& copy) {
  th::RunOptions o;
  o.args = kHelpArgs;
  o.keys = "abc";
  o.screens = true;
  o.program = copy.path;
  return th::Run(m, o);
}

TEST(AppSelfCheck, UnchangedCopyPassesAndGoesOnToTheHelp) {
  th::Machine m = th::NewMachine();
  ProgramCopy copy("some/other/place/kvardelo");
  th::RunResult r = RunCopyWithHelp(m, copy);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.screens.size(), 3u);
  EXPECT_NE(r.screens[0].AllText().find(kHelpFirstLine), std::string::npos);
  EXPECT_FALSE(AnyScreenShows(r, "nakazen virem"));
  EXPECT_TRUE(r.Events("tone").empty());  // no box beeped
}

TEST(AppSelfCheck, StampHoldsTheLengthAndHeaderSumOfTheBuiltFile) {
  // An independent measurement of the built file.
  const std::string bytes = th::ReadFile(th::ProgramPath());
  uint16_t sum = 0;
  for (size_t i = 0; i < 32; ++i)
    sum = static_cast<uint16_t>(sum + static_cast<uint8_t>(bytes[i]));
  const size_t at = bytes.find(std::string(
      reinterpret_cast<const char*>(kStampMagic), sizeof kStampMagic));
  ASSERT_NE(at, std::string::npos);
  uint32_t length = 0;
  uint16_t stamped_sum = 0;
  std::memcpy(&length, bytes.data() + at + kStampLengthOffset, sizeof length);
  std::memcpy(&stamped_sum, bytes.data() + at + kStampSumOffset,
              sizeof stamped_sum);
  EXPECT_EQ(length, bytes.size());
  EXPECT_EQ(stamped_sum, sum);
}

// The installed program is the built one stripped and stamped again: it
// passes, its debug information is elsewhere, and the built one stripped
// afterwards does not pass.
TEST(AppSelfCheck, InstalledCopyIsStrippedAndPasses) {
  th::Machine m = th::NewMachine();
  ProgramCopy installed;
  fs::copy_file(KVARDELO_INSTALLED_BINARY, installed.path,
                fs::copy_options::overwrite_existing);
  // The sanitizers' run-time checks make the code itself several times
  // larger; the bound is the release build's.
  if (!KVARDELO_SANITIZED) {
    EXPECT_LE(fs::file_size(installed.path), 3u * 1024 * 1024);
  }
  std::string out;
  ASSERT_EQ(th::Shell("file -b " + th::ShellQuote(installed.path.string()), out), 0);
  EXPECT_NE(out.find(", stripped"), std::string::npos) << out;
  ASSERT_EQ(th::Shell("readelf -S " + th::ShellQuote(installed.path.string()), out), 0);
  EXPECT_EQ(out.find(".debug_info"), std::string::npos);
  EXPECT_NE(out.find(".gnu_debuglink"), std::string::npos);
  th::RunResult r = RunCopyWithHelp(m, installed);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.screens.size(), 3u);
  EXPECT_NE(r.screens[0].AllText().find(kHelpFirstLine), std::string::npos);

  ProgramCopy stripped;
  ASSERT_EQ(th::Shell("strip " + th::ShellQuote(stripped.path.string()), out), 0) << out;
  ExpectReportedInfected(RunInfectedCopy(m, stripped), stripped.path);
}

TEST(AppSelfCheck, OneByteAppendedIsReportedAsInfected) {
  th::Machine m = th::NewMachine();
  ProgramCopy copy;
  copy.SetBytes(copy.Bytes() + '\0');
  ExpectReportedInfected(RunInfectedCopy(m, copy), copy.path);
}

// Byte 9 is padding in the ELF identification and byte 20 the low byte of
// the ELF version; the loader looks at neither, so the copy still runs.
struct HeaderEdit {
  const char* name;
  std::vector<std::pair<size_t, int>> changes;  // offset, delta
  bool infected;
};

TEST(AppSelfCheck, HeaderChanges) {
  const HeaderEdit cases[] = {
      {"sum changed by one byte", {{9, +1}}, true},
      {"sum kept by +1 and -1", {{9, +1}, {20, -1}}, false},
  };
  for (const HeaderEdit& c : cases) {
    SCOPED_TRACE(c.name);
    th::Machine m = th::NewMachine();
    ProgramCopy copy;
    std::string bytes = copy.Bytes();
    const size_t length = bytes.size();
    for (auto [offset, delta] : c.changes)
      bytes[offset] = static_cast<char>(static_cast<uint8_t>(bytes[offset]) + delta);
    copy.SetBytes(bytes);
    ASSERT_EQ(fs::file_size(copy.path), length);
    if (c.infected) {
      ExpectReportedInfected(RunInfectedCopy(m, copy), copy.path);
    } else {
      th::RunResult r = RunCopyWithHelp(m, copy);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      ASSERT_FALSE(r.screens.empty());
      EXPECT_NE(r.screens[0].AllText().find(kHelpFirstLine), std::string::npos);
      EXPECT_FALSE(AnyScreenShows(r, "nakazen virem"));
    }
  }
}

// A message longer than the boxes are laid out for (74 characters) and one
// past the 255 characters of a text: the boxes draw what they can, and the
// run still ends in order with the verdict on row 9.
TEST(AppSelfCheck, LongProgramPathsDoNotBreakTheReport) {
  for (size_t dir_length : {90u, 300u}) {
    SCOPED_TRACE(dir_length);
    th::Machine m = th::NewMachine();
    std::string sub;
    while (sub.size() < dir_length) sub += "deep_folder/";
    ProgramCopy copy(sub + "kvardelo");
    copy.SetBytes(copy.Bytes() + "virus");
    th::RunOptions o;
    o.args = kHelpArgs;
    o.keys = kOneKeyAfterBeep;
    o.program = copy.path;
    th::RunResult r = th::Run(m, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.screen.Row(9).substr(0, 19), " Program PRERUSEN !");
    EXPECT_EQ(r.Events("key").size(), 1u);
    EXPECT_FALSE(AnyScreenShows(r, kHelpFirstLine));
  }
}

// The program file must be executable but not readable. Root reads any
// file through its capabilities CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH,
// so the run drops them with setpriv; the owner's permission bits then
// decide, as they do for any user.
TEST(AppSelfCheck, UnreadableProgramFileShowsTheIoErrorWithoutKeyWait) {
  th::Machine m = th::NewMachine();
  ProgramCopy copy;
  fs::path wrapper = copy.dir.path / "run-without-read.sh";
  const char* const setpriv_paths[] = {"/usr/bin/setpriv", "/bin/setpriv"};
  std::string setpriv;
  for (const char* p : setpriv_paths)
    if (fs::exists(p)) setpriv = p;
  if (geteuid() == 0) {
    if (setpriv.empty()) GTEST_SKIP() << "running as root without setpriv";
    th::WriteFile(wrapper,
                  "#!/bin/sh\nexec " + setpriv +
                      " --inh-caps=-all"
                      " --bounding-set=-dac_override,-dac_read_search " +
                      copy.path.string() + " \"$@\"\n");
  } else {
    th::WriteFile(wrapper, "#!/bin/sh\nexec " + copy.path.string() + " \"$@\"\n");
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  fs::permissions(copy.path, fs::perms::owner_exec);

  th::RunOptions o;
  o.args = kHelpArgs;
  o.no_keys = true;  // a key wait would end the run with exit code 65
  o.screens = true;
  o.program = wrapper;
  th::RunResult r = th::Run(m, o);
  fs::permissions(copy.path, fs::perms::owner_all);

  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string message = "Ze souboru nelze cist !";  // access denied, 5
  EXPECT_EQ(r.screen.Text(4, 4, static_cast<int>(message.size())), message)
      << r.screen.AllText();
  EXPECT_EQ(r.screen.Attr(4, 4), 0x4F);
  EXPECT_EQ(r.screen.Char(3, 3), U'╔');
  EXPECT_TRUE(r.screens.empty());  // no key was waited for
  EXPECT_FALSE(r.Events("tone").empty());  // the alarm beep
  EXPECT_FALSE(AnyScreenShows(r, kHelpFirstLine));
  EXPECT_FALSE(AnyScreenShows(r, "PRERUSEN"));
}

// ---- the post-build stamp step ----------------------------------------------

fs::path StampTool() { return th::ProgramPath().parent_path() / "kvardelo_stamp"; }

std::string Magic() {
  return std::string(reinterpret_cast<const char*>(kStampMagic),
                     sizeof kStampMagic);
}

int RunStamp(const fs::path& file) {
  const std::string command =
      "'" + StampTool().string() + "' '" + file.string() + "' 2>/dev/null";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AppSelfCheck, StampPatchesOnlyTheTwoFieldsInPlace) {
  th::TempDir dir;
  const fs::path file = dir.path / "prog";
  std::string head;
  for (int i = 0; i < 40; ++i) head += static_cast<char>(200 + i);  // sum > 8 bits
  const std::string body = head + Magic() + std::string(8, '\0') + "tail";
  th::WriteFile(file, body);

  ASSERT_EQ(RunStamp(file), 0);
  const std::string after = th::ReadFile(file);
  ASSERT_EQ(after.size(), body.size());
  uint16_t sum = 0;
  for (int i = 0; i < 32; ++i) sum = static_cast<uint16_t>(sum + 200 + i);
  uint32_t length = 0;
  uint16_t stamped_sum = 0;
  const size_t at = head.size();
  std::memcpy(&length, after.data() + at + kStampLengthOffset, sizeof length);
  std::memcpy(&stamped_sum, after.data() + at + kStampSumOffset,
              sizeof stamped_sum);
  EXPECT_EQ(length, body.size());
  EXPECT_EQ(stamped_sum, sum);
  // Everything but the two fields is as it was.
  std::string masked = after;
  for (size_t i = 0; i < sizeof length; ++i) masked[at + kStampLengthOffset + i] = 0;
  for (size_t i = 0; i < sizeof stamped_sum; ++i) masked[at + kStampSumOffset + i] = 0;
  EXPECT_EQ(masked, body);

  // Stamping again gives the same file.
  ASSERT_EQ(RunStamp(file), 0);
  EXPECT_EQ(th::ReadFile(file), after);
}

TEST(AppSelfCheck, StampRefusesAFileWithoutOrWithTwoRecords) {
  const std::string pad(64, 'x');
  const std::string record = Magic() + std::string(8, '\0');
  const std::pair<const char*, std::string> cases[] = {
      {"no record", pad + pad},
      {"two records", pad + record + pad + record},
      {"record inside the header", record + pad},
  };
  for (const auto& [name, body] : cases) {
    SCOPED_TRACE(name);
    th::TempDir dir;
    const fs::path file = dir.path / "prog";
    th::WriteFile(file, body);
    EXPECT_NE(RunStamp(file), 0);
    EXPECT_EQ(th::ReadFile(file), body);
  }
}

}  // namespace
