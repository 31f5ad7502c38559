// The DOS arguments read once: the help switches, the floppy for the
// backups, the gate of the system-area checks and the arguments as typed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/platform_kit.h"
#include "util/arguments.h"

namespace {

struct Case {
  std::vector<std::string> args;
  bool help;
  char backup_drive;
  bool system_checks;
};

const Case kCases[] = {
    {{}, false, 0, true},
    {{"/?"}, true, 0, false},
    {{"?"}, true, 0, false},
    {{"/h"}, true, 0, false},
    {{"h"}, true, 0, false},
    {{"/hx"}, true, 0, false},    // the first two characters decide
    {{"/H"}, false, 0, false},    // letter case counts
    {{"?x"}, false, 0, false},
    {{"a:"}, false, 'a', true},
    {{"B:", "-7"}, false, 'B', false},
    {{"c:", "-7"}, false, 0, true},
    {{"C:\\"}, false, 0, false},
    {{"D:"}, false, 0, false},
};

TEST(UtilArgumentsTest, ReadOnceIntoOneParsedValue) {
  for (const Case& c : kCases) {
    kit::DosMachine m(/*floppy_inserted=*/true, c.args);
    const DosArguments arguments = ReadArguments();
    std::string what = "args:";
    for (const std::string& a : c.args) what += " '" + a + "'";
    EXPECT_EQ(arguments.count, static_cast<int>(c.args.size())) << what;
    EXPECT_EQ(arguments.first, c.args.size() > 0 ? c.args[0] : "") << what;
    EXPECT_EQ(arguments.second, c.args.size() > 1 ? c.args[1] : "") << what;
    EXPECT_EQ(arguments.help, c.help) << what;
    EXPECT_EQ(arguments.backup_drive, c.backup_drive) << what;
    EXPECT_EQ(arguments.system_checks, c.system_checks) << what;
    EXPECT_FALSE(arguments.program.empty()) << what;
  }
}

TEST(UtilArgumentsTest, BackupPathsInTheGivenFolder) {
  const BackupPaths paths = BackupPathsIn("A:\\");
  EXPECT_EQ(paths.MbrBackupPath, "A:\\master.och");
  EXPECT_EQ(paths.BootBackupPath, "A:\\boot.och");
  EXPECT_EQ(paths.CmosBackupPath, "A:\\cmos.zal");
}

}  // namespace
