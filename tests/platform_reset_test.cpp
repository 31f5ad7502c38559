// ResetPlatform: after a machine has run in this process, nothing of it is
// left for the next test, and a program end no longer reaches its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/bios/bios.h"
#include "platform/console/console.h"
#include "platform/dos.h"
#include "platform/host.h"
#include "platform/machine_internal.h"
#include "tests/support/harness.h"
#include "tests/support/platform_kit.h"

namespace {

namespace fs = std::filesystem;

TEST(PlatformReset, LeavesNothingOfTheLastMachine) {
  {
    th::TempDir tmp;
    const fs::path dir = tmp.path / "m";
    MachineConfig config;
    MachineState state;
    std::string error;
    ASSERT_TRUE(InitMachine(dir, error)) << error;
    ASSERT_TRUE(LoadMachine(dir, config, state, error)) << error;
    ASSERT_TRUE(StartBios(config, state, error)) << error;
    kit::StartConsoleForTest("x");
    SetWarmStartWord(0x1234);
    Write("left over");
    EmitEvent("left_over");
    ASSERT_NE(RunningMachine(), nullptr);
    ASSERT_FALSE(CapturedEvents().empty());
    // The machine folder goes away with the test that made it.
  }

  ResetPlatform();

  EXPECT_EQ(RunningMachine(), nullptr);
  EXPECT_EQ(WarmStartWord(), 0);
  EXPECT_EQ(CurrentClockKind(), ClockKind::Real);
  EXPECT_EQ(ClockOffsetMs(), 0);
  EXPECT_TRUE(CapturedEvents().empty());
  EXPECT_FALSE(KeyPressed()) << "the key script's key is gone";
  EXPECT_NE(kit::CellText(1, 1, 9), "left over");
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);

  // A program end must finish in order: the state of a machine that is
  // gone is not written.
  int code = -1;
  try {
    EndProgram(0);
  } catch (const ProgramEnd& end) {
    code = FinishProgram(end);
  }
  EXPECT_EQ(code, 0) << "the end tried to save the removed machine's state";
}

}  // namespace
