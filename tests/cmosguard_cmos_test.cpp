// The CMOS guard, run headless on a demo machine: the backup on the first
// run, the comparison on later runs, the warning and its answers, the
// password and start test, the restore with date and time entry, and the
// restart.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cctype>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kCheckCaption = "Kontrola CMOS ...................... ";
constexpr const char* kPassword = "modra lampa";

std::string LiveCmos(const th::Machine& m) {
  return th::ReadFile(m.Cmos()).substr(0, 64);
}

fs::path BackupFile(const th::Machine& m) { return m.C() / "cmos.zal"; }

// A backup that equals the live CMOS except for the registers given.
std::string BackupWithChanges(const th::Machine& m,
                              const std::vector<size_t>& registers) {
  std::string bytes = LiveCmos(m);
  for (size_t r : registers) bytes[r] = static_cast<char>(bytes[r] ^ 0x5A);
  return bytes;
}

// Text of a row from column col to column last, trailing blanks cut.
std::string Cut(const th::Screen& s, int col, int row, int last) {
  std::string text = s.Text(col, row, last - col + 1);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool AnyRowContains(const th::Screen& s, const std::string& needle) {
  return s.AllText().find(needle) != std::string::npos;
}

th::RunResult RunWithBackup(const th::Machine& m, const std::string& backup,
                            const std::string& keys, bool screens = false) {
  th::WriteFile(BackupFile(m), backup);
  th::RunOptions o;
  o.keys = keys;
  o.screens = screens;
  return th::Run(m, o);
}

// The first dump that shows the question of the warning.
const th::Screen* QuestionScreen(const th::RunResult& r) {
  for (const th::Screen& s : r.screens)
    if (AnyRowContains(s, " Obnovit pamet CMOS (a/n):")) return &s;
  return nullptr;
}

// The final screen of a refused restore: plain text mode, nothing of the
// warning left, the sequence gone on from the top-left corner.
void ExpectPlainScreenAfterRefusal(const th::RunResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(AnyRowContains(r.screen, "V A R O V A N I"));
  EXPECT_EQ(r.screen.Text(1, 1, 20), "Kontrola MASTER BOOT");
  for (int row = 1; row <= 25; ++row)
    for (int col = 1; col <= 80; ++col)
      ASSERT_EQ(r.screen.Attr(col, row), 0x07) << col << "," << row;
  EXPECT_TRUE(r.Events("cmos_write").empty());
  EXPECT_TRUE(r.Events("halt").empty());
}

// ---- backup and comparison ------------------------------------------------

TEST(CmosguardCheck, FirstRunSavesTheRegistersAsAHiddenReadOnlyBackup) {
  th::Machine m = th::NewMachine();
  const std::string cmos_before = th::ReadFile(m.Cmos());
  th::RunOptions o;
  th::RunResult r = th::Run(m, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(th::RowStarting(r.screen, kCheckCaption),
            std::string(kCheckCaption) + "CMOS zapsana do souboru c:\\cmos.zal");

  ASSERT_TRUE(fs::exists(BackupFile(m)));
  EXPECT_EQ(th::ReadFile(BackupFile(m)), cmos_before.substr(0, 64));
  char attr[16] = {};
  ssize_t n = getxattr(BackupFile(m).c_str(), "user.DOSATTRIB", attr,
                       sizeof attr - 1);
  ASSERT_GT(n, 2);
  EXPECT_EQ(std::stoi(std::string(attr, static_cast<size_t>(n)), nullptr, 16), 0x23);
  EXPECT_EQ(fs::status(BackupFile(m)).permissions() & fs::perms::owner_write,
            fs::perms::none);
  // Reading the CMOS writes nothing to it.
  EXPECT_EQ(th::ReadFile(m.Cmos()), cmos_before);
  EXPECT_TRUE(r.Events("cmos_write").empty());

  // The next run finds the hidden, read-only backup and reads it.
  th::RunResult again = th::Run(m, o);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(th::RowStarting(again.screen, kCheckCaption),
            std::string(kCheckCaption) + "O.K.");
}

TEST(CmosguardCheck, BackupOnTheDisketteWithArgumentA) {
  th::Machine m = th::NewMachine();
  th::RunOptions o;
  o.args = {"a:"};
  th::RunResult r = th::Run(m, o);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(th::RowStarting(r.screen, kCheckCaption),
            std::string(kCheckCaption) + "CMOS zapsana do souboru a:\\cmos.zal");
  EXPECT_EQ(th::ReadFile(m.A() / "cmos.zal"), LiveCmos(m));
  EXPECT_FALSE(fs::exists(BackupFile(m)));
}

TEST(CmosguardCheck, ABackupThatCannotBeCreatedEndsTheRun) {
  th::Machine m = th::NewMachine();
  m.EditToml("[drives.C]\npath = \"c\"",
             "[drives.C]\npath = \"c\"\nwrite_protected = true");
  th::RunOptions o;
  o.keys = "<after 10s>x";  // comes after the beep, while the box waits
  o.screens = true;
  th::RunResult r = th::Run(m, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.screens.empty());
  EXPECT_EQ(r.screens[0].Text(4, 4, 30), "Disk je chranen proti zapisu !");
  EXPECT_FALSE(fs::exists(BackupFile(m)));
  // The run ended with the box: no later check ran.
  EXPECT_FALSE(AnyRowContains(r.screen, "Kontrola MASTER BOOT"));
}

struct VerdictCase {
  const char* name;
  std::vector<size_t> changed;
  bool alarm;
};
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class CmosguardVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(CmosguardVerdict, OnlyRegisters10To62Count) {
  const VerdictCase& c = GetParam();
  th::Machine m = th::NewMachine();
  th::RunResult r = RunWithBackup(m, BackupWithChanges(m, c.changed), "n",
                                  /*screens=*/true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  if (c.alarm) {
    // "ZMENENA" is covered at once by the warning; the warning is the proof.
    ASSERT_NE(QuestionScreen(r), nullptr);
    EXPECT_EQ(r.Events("key").size(), 1u);
  } else {
    EXPECT_EQ(th::RowStarting(r.screen, kCheckCaption),
              std::string(kCheckCaption) + "O.K.");
    EXPECT_EQ(QuestionScreen(r), nullptr);
    EXPECT_TRUE(r.Events("key").empty());
  }
  EXPECT_TRUE(r.Events("cmos_write").empty());
}

INSTANTIATE_TEST_SUITE_P(
    CmosguardRegisters, CmosguardVerdict,
    ::testing::Values(VerdictCase{"clock_registers", {0, 4, 7, 9}, false},
                      VerdictCase{"register_63", {63}, false},
                      VerdictCase{"clock_and_63", {0, 1, 2, 3, 5, 6, 8, 9, 63},
                                  false},
                      VerdictCase{"register_10", {10}, true},
                      VerdictCase{"register_62", {62}, true}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(CmosguardCheck, AShortBackupIsRefusedWithoutAlarm) {
  th::Machine m = th::NewMachine();
  // One byte short, and changed in a guarded register as well: still no
  // comparison.
  const std::string backup = BackupWithChanges(m, {20}).substr(0, 63);
  th::RunResult r = RunWithBackup(m, backup, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(th::RowStarting(r.screen, kCheckCaption),
            std::string(kCheckCaption) + "chyba nacteni CMOS");
  EXPECT_FALSE(r.Events("bell").empty());
  bool paused = false;
  for (const std::string& e : r.Events("delay"))
    paused = paused || th::EventInt(e, "ms") == 2000;
  EXPECT_TRUE(paused);
  EXPECT_TRUE(r.Events("tone").empty());
  EXPECT_EQ(th::ReadFile(BackupFile(m)), backup);
}

TEST(CmosguardCheck, OnlyTheFirst64BytesOfALongerBackupCount) {
  th::Machine m = th::NewMachine();
  const std::string backup = LiveCmos(m) + std::string(36, '\xA5');
  th::RunResult r = RunWithBackup(m, backup, "");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(th::RowStarting(r.screen, kCheckCaption),
            std::string(kCheckCaption) + "O.K.");
  EXPECT_EQ(th::ReadFile(BackupFile(m)), backup);
}

TEST(CmosguardCheck, ADirectoryNamedLikeTheBackupShowsTheErrorAndEnds) {
  th::Machine m = th::NewMachine();
  fs::create_directory(BackupFile(m));
  th::RunOptions o;
  o.keys = "<after 10s>x";  // comes after the beep, while the box waits
  o.screens = true;
  th::RunResult r = th::Run(m, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_FALSE(r.screens.empty());
  const th::Screen& box = r.screens[0];
  EXPECT_EQ(box.Text(4, 4, 23), "Ze souboru nelze cist !");
  EXPECT_EQ(box.Attr(4, 4), 0x4F);
  EXPECT_EQ(th::RowStarting(r.screen, kCheckCaption),
            std::string(kCheckCaption).substr(0, 36));
  EXPECT_FALSE(AnyRowContains(r.screen, "Kontrola MASTER BOOT"));
  EXPECT_TRUE(fs::is_directory(BackupFile(m)));
}

// ---- the warning and its answers ------------------------------------------

TEST(CmosguardAlarm, WarningScreenToneAndQuestion) {
  th::Machine m = th::NewMachine();
  th::RunResult r = RunWithBackup(m, BackupWithChanges(m, {30}), "n", true);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const th::Screen* s = QuestionScreen(r);
  ASSERT_NE(s, nullptr);

  // Red box from (2,1) to (78,24) with a double frame.
  EXPECT_EQ(s->Char(2, 1), U'╔');
  EXPECT_EQ(s->Char(78, 1), U'╗');
  EXPECT_EQ(s->Char(2, 24), U'╚');
  EXPECT_EQ(s->Char(78, 24), U'╝');
  const struct {
    int row;
    const char* text;
  } lines[] = {
      {2, "                            V A R O V A N I"},
      {4, " Pamet CMOS byla zmenena (virem?) !"},
      {6, " Pokud chces obnovit puvodni nastaveni, tak spust system ze systemove"},
      {7, " diskety. Pak zadej napr. <C:> ,<cd \\kontrola>, <kvardelo.exe>."},
      {8, " Budes dotazan zda chces opravdu obnovit puvodni nastaveni CMOS (a/n)."},
      {16, " Poznamka: Muze se jednat o teply start (CTRL+ALT+DELETE) pocitace."},
      {18, " Provedte studeny start (tlacitkem RESET) nebo vypnete a zapnete pocitac."},
      {19, " Potom by se jiz toto varovani nemelo objevit."},
      {21, " Obnovit pamet CMOS (a/n):"},
  };
  for (const auto& line : lines)
    EXPECT_EQ(Cut(*s, 3, line.row, 77), line.text) << "row " << line.row;
  // The block of rows 10 to 14: three lines, an empty one, one more.
  for (int row : {10, 11, 12, 14}) EXPECT_FALSE(Cut(*s, 3, row, 77).empty());
  for (int row : {3, 5, 9, 13, 15, 17, 20})
    EXPECT_EQ(Cut(*s, 3, row, 77), "") << "row " << row;
  // Blinking yellow on red for the heading, white on red after it.
  EXPECT_EQ(s->Attr(31, 2), 0xCE);
  EXPECT_EQ(s->Attr(4, 4), 0x4F);
  EXPECT_EQ(s->Attr(4, 21), 0x4F);
  // The cursor waits right after the question.
  EXPECT_EQ(s->cursor_col, 30);
  EXPECT_EQ(s->cursor_row, 21);

  // One 230 Hz tone of about three tenths, switched off again.
  std::vector<std::string> tones = r.Events("tone");
  ASSERT_EQ(tones.size(), 1u);
  EXPECT_EQ(th::EventInt(tones[0], "hz"), 230);
  std::vector<std::string> offs = r.Events("tone_off");
  ASSERT_FALSE(offs.empty());
  int64_t length = th::EventInt(offs.back(), "t") - th::EventInt(tones[0], "t");
  EXPECT_GE(length, 190);
  EXPECT_LE(length, 310);
}

TEST(CmosguardAlarm, KeysTypedDuringTheWarningDoNotAnswer) {
  th::Machine m = th::NewMachine();
  // "a" is typed at once and waits in the buffer; "n" comes after the
  // question. The key discarded may be a password typed ahead: no code.
  th::RunResult r =
      RunWithBackup(m, BackupWithChanges(m, {30}), "<after 0s>an", true);
  ExpectPlainScreenAfterRefusal(r);
  std::vector<std::string> keys = r.Events("key");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_FALSE(th::EventHas(keys[0], "code")) << keys[0];
  EXPECT_EQ(th::EventInt(keys[1], "code"), 'n');
  for (const th::Screen& s : r.screens)
    EXPECT_FALSE(AnyRowContains(s, "Zadej heslo"));
}

class CmosguardNoAnswer : public ::testing::TestWithParam<const char*> {};

TEST_P(CmosguardNoAnswer, AnyKeyButAMeansNoAndResetsTheScreen) {
  th::Machine m = th::NewMachine();
  m.SetComspec("A:\\COMMAND.COM");
  th::RunResult r = RunWithBackup(m, BackupWithChanges(m, {30}), GetParam(),
                                  true);
  ExpectPlainScreenAfterRefusal(r);
  for (const th::Screen& s : r.screens)
    EXPECT_FALSE(AnyRowContains(s, "Zadej heslo"));
}

INSTANTIATE_TEST_SUITE_P(CmosguardKeys, CmosguardNoAnswer,
                         ::testing::Values("n", "N", "<Enter>", "<Esc>", "x",
                                           "<F1>", "<Space>"),
                         [](const auto& p) {
                           std::string name;
                           for (const char c : std::string(p.param))
                             if (std::isalnum(static_cast<unsigned char>(c))) name += c;
                           return name;
                         });

// ---- the password and the start test ---------------------------------------

struct PasswordCase {
  const char* name;
  const char* keys;  // after the answer "a"
};
void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class CmosguardWrongPassword : public ::testing::TestWithParam<PasswordCase> {};

TEST_P(CmosguardWrongPassword, IsRefusedWithoutAMessage) {
  th::Machine m = th::NewMachine();
  m.SetComspec("A:\\COMMAND.COM");
  th::RunResult r = RunWithBackup(
      m, BackupWithChanges(m, {30}), std::string("a") + GetParam().keys, true);
  ExpectPlainScreenAfterRefusal(r);
  bool asked = false;
  for (const th::Screen& s : r.screens)
    asked = asked || AnyRowContains(s, " Zadej heslo: ");
  EXPECT_TRUE(asked);
  for (const th::Screen& s : r.screens)
    EXPECT_FALSE(AnyRowContains(s, "System nebyl zaveden"));
  EXPECT_EQ(r.out.find(kPassword), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    CmosguardTexts, CmosguardWrongPassword,
    ::testing::Values(PasswordCase{"capitals", "MODRA LAMPA<Enter>"},
                      PasswordCase{"first_capital", "Modra lampa<Enter>"},
                      PasswordCase{"extra_blank", "modra  lampa<Enter>"},
                      PasswordCase{"trailing_blank", "modra lampa <Enter>"},
                      PasswordCase{"empty", "<Enter>"},
                      PasswordCase{"backspace_kept", "modra lampx<Bksp>a<Enter>"},
                      PasswordCase{"time_limit_half_typed", "modra"},
                      PasswordCase{"time_limit_nothing", ""}),
    [](const auto& p) { return std::string(p.param.name); });

struct ComspecCase {
  const char* name;
  const char* value;  // nullptr: COMSPEC not set
};
void PrintTo(const ComspecCase& c, std::ostream* os) { *os << c.name; }

class CmosguardNotFromA : public ::testing::TestWithParam<ComspecCase> {};

TEST_P(CmosguardNotFromA, RightPasswordHaltsTheMachine) {
  th::Machine m = th::NewMachine();
  if (GetParam().value)
    m.SetComspec(GetParam().value);
  else
    m.EditToml("COMSPEC = 'C:\\COMMAND.COM'", "");
  const std::string live = th::ReadFile(m.Cmos());
  th::RunResult r = RunWithBackup(m, BackupWithChanges(m, {30}),
                                  std::string("a") + kPassword + "<Enter>");
  EXPECT_EQ(r.exit_code, 66) << r.err;
  EXPECT_EQ(r.Events("halt").size(), 1u);
  EXPECT_EQ(Cut(r.screen, 3, 23, 77),
            " Zadej heslo: XXXXXXXXXXX System nebyl zaveden z disku A: !!!");
  EXPECT_EQ(Cut(r.screen, 3, 21, 77), " Obnovit pamet CMOS (a/n): A");
  // Three bells after the message, and nothing written to the CMOS.
  std::vector<std::string> names = r.EventNames();
  auto halt = std::find(names.begin(), names.end(), "halt");
  ASSERT_NE(halt, names.end());
  ASSERT_GE(halt - names.begin(), 3);
  EXPECT_EQ(std::vector<std::string>(halt - 3, halt),
            (std::vector<std::string>{"bell", "bell", "bell"}));
  EXPECT_TRUE(r.Events("cmos_write").empty());
  EXPECT_EQ(th::ReadFile(m.Cmos()), live);
}

INSTANTIATE_TEST_SUITE_P(
    CmosguardComspec, CmosguardNotFromA,
    ::testing::Values(ComspecCase{"drive_c", "C:\\COMMAND.COM"},
                      ComspecCase{"lower_case_a", "a:\\COMMAND.COM"},
                      ComspecCase{"single_letter", "A"},
                      ComspecCase{"missing", nullptr}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- the restore -----------------------------------------------------------

struct RestoreCase {
  const char* name;
  const char* date_keys;
  const char* time_keys;
  bool floppy;
  const char* end_key;  // with its delay after the last field
  bool date_accepted;
  bool time_accepted;
  const char* first_time;  // regex of the time shown at once
  const char* last_time;   // regex of the time when the key came
  const char* date_text;   // regex
};
void PrintTo(const RestoreCase& c, std::ostream* os) { *os << c.name; }

class CmosguardRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(CmosguardRestore, WritesAllRegistersSetsTheClockAndRestarts) {
  const RestoreCase& c = GetParam();
  th::Machine m = th::NewMachine();
  m.SetComspec("A:\\COMMAND.COM");
  m.SetFloppyInserted(c.floppy);
  const std::string image_before = th::ReadFile(m.Cmos());
  // Changed in a guarded register and in the clock registers: all of them
  // go back.
  const std::string backup = BackupWithChanges(m, {0, 2, 9, 30, 62, 63});
  th::RunResult r =
      RunWithBackup(m, backup,
                    std::string("a") + kPassword + "<Enter>" + c.date_keys +
                        c.time_keys + c.end_key,
                    true);
  ASSERT_EQ(r.exit_code, 67) << r.err;

  // Every register in ascending order, with the saved byte.
  std::vector<std::string> writes = r.Events("cmos_write");
  ASSERT_EQ(writes.size(), 64u);
  for (size_t i = 0; i < 64; ++i) {
    EXPECT_EQ(th::EventInt(writes[i], "register"), static_cast<int64_t>(i));
    EXPECT_EQ(th::EventInt(writes[i], "value"),
              static_cast<uint8_t>(backup[i]));
  }
  const std::string image_after = th::ReadFile(m.Cmos());
  EXPECT_EQ(image_after.substr(0, 64), backup);
  EXPECT_EQ(image_after.substr(64), image_before.substr(64));

  // No key code while the password was typed: "a", then 12 keys without
  // code, then the fields and the last key with their codes.
  std::vector<std::string> keys = r.Events("key");
  ASSERT_GT(keys.size(), 13u);
  EXPECT_EQ(th::EventInt(keys[0], "code"), 'a');
  for (size_t i = 1; i <= 12; ++i) EXPECT_FALSE(th::EventHas(keys[i], "code"));
  for (size_t i = 13; i < keys.size(); ++i)
    EXPECT_TRUE(th::EventHas(keys[i], "code"));

  std::vector<std::string> dates = r.Events("set_date");
  std::vector<std::string> times = r.Events("set_time");
  ASSERT_EQ(dates.size(), 1u);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(th::EventInt(dates[0], "accepted"), c.date_accepted);
  EXPECT_EQ(th::EventInt(times[0], "accepted"), c.time_accepted);

  // The registers are written before the date is asked for.
  std::vector<std::string> names = r.EventNames();
  auto last_write = std::find(names.rbegin(), names.rend(), "cmos_write");
  auto set_date = std::find(names.begin(), names.end(), "set_date");
  ASSERT_NE(last_write, names.rend());
  EXPECT_LT(names.rend() - last_write - 1, set_date - names.begin());

  // The clock screen when it first waits for the key, and at the end.
  ASSERT_FALSE(r.screens.empty());
  const th::Screen& first = r.screens.back();
  const th::Screen& last = r.screen;
  EXPECT_EQ(Cut(last, 23, 4, 51), " Pamet CMOS byla obnovena!");
  EXPECT_EQ(last.Attr(24, 4), 0x1E);
  EXPECT_EQ(Cut(last, 15, 9, 57), "           Zadani datumu a casu");
  EXPECT_EQ(last.Text(15, 12, 27), " Zadej den (napr. 03)    : ");
  EXPECT_EQ(last.Text(15, 17, 27), " Zadej vterinu (napr. 05): ");
  EXPECT_TRUE(std::regex_match(last.Text(16, 19, 18),
                               std::regex(std::string("Datum: ") + c.date_text)))
      << last.Text(16, 19, 18);
  EXPECT_EQ(last.Text(37, 19, 5), "Cas: ");
  EXPECT_TRUE(std::regex_match(first.Text(42, 19, 8),
                               std::regex(c.first_time)))
      << first.Text(42, 19, 8);
  EXPECT_TRUE(std::regex_match(last.Text(42, 19, 8), std::regex(c.last_time)))
      << last.Text(42, 19, 8);
  EXPECT_EQ(last.Attr(16, 19), 0x74);
  const std::string restart_row = c.floppy
                                      ? "System bude restartovan! Vytahni disk A:"
                                      : "System bude restartovan!";
  EXPECT_EQ(Cut(last, 15, 20, 57), restart_row);
  EXPECT_EQ(last.Attr(15, 20), 0x74);
  // One bell with the blue box, one more with the diskette notice.
  const auto after_writes = names.begin() + (names.rend() - last_write);
  auto bells_after = std::count(after_writes, names.end(), "bell");
  EXPECT_EQ(bells_after, c.floppy ? 2 : 1);

  std::vector<std::string> restarts = r.Events("restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_EQ(th::EventInt(restarts[0], "warm_start"), 0x1234);
  const std::string state = th::ReadFile(m.dir / "state.toml");
  EXPECT_TRUE(std::regex_search(state, std::regex(R"(warm_start\s*=\s*4660)")))
      << state;
}

INSTANTIATE_TEST_SUITE_P(
    CmosguardEntries, CmosguardRestore,
    ::testing::Values(
        RestoreCase{"valid_date_and_time", "14111995", "090507", true,
                    "<after 2500ms>x", true, true, "09:05:07", "09:05:09",
                    "14\\.11\\. 1995"},
        RestoreCase{"impossible_date_extended_key", "32131995", "123000", false,
                    "<after 1500ms><F1>", false, true, "12:30:00", "12:30:01",
                    "03\\.01\\. 1995"},
        RestoreCase{"impossible_time_short_year", "030295<Enter>",
                    "240000", true, "<after 3s>x", false, false,
                    "10:0\\d:\\d\\d", "10:0\\d:\\d\\d", "03\\.01\\. 1995"},
        RestoreCase{"valid_date_impossible_time", "01062000", "246161", false,
                    "<after 1s>x", true, false, "10:0\\d:\\d\\d",
                    "10:0\\d:\\d\\d", "01\\.06\\. 2000"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
