// The emulated PC: one made after another machine ran in this process holds
// nothing of it, and its program end no longer reaches that machine's
// folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/bios/bios.h"
#include "platform/bios/bios_start.h"
#include "platform/console/console.h"
#include "platform/dos.h"
#include "platform/finish.h"
#include "platform/machine/demo.h"
#include "platform/machine/machine.h"
#include "platform/pc.h"
#include "platform/run/clock.h"
#include "platform/run/end.h"
#include "platform/run/events.h"
#include "tests/support/harness.h"
#include "tests/support/platform_kit.h"

namespace {

namespace fs = std::filesystem;

TEST(Pc, AFreshOneHoldsNothingOfTheLastMachine) {
  {
    Pc last;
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
    RequestProgramEnd(68);
    ASSERT_EQ(PendingEndCode(), 68);
    // The machine folder goes away with the PC that ran it.
  }

  Pc fresh;

  EXPECT_EQ(RunningMachine(), nullptr);
  EXPECT_EQ(WarmStartWord(), 0);
  EXPECT_EQ(CurrentClockKind(), ClockKind::Real);
  EXPECT_EQ(ClockOffsetMs(), 0);
  EXPECT_TRUE(CapturedEvents().empty());
  EXPECT_FALSE(KeyPressed()) << "the key script's key is gone";
  EXPECT_NE(kit::CellText(1, 1, 9), "left over");
  EXPECT_EQ(WhereX(), 1);
  EXPECT_EQ(WhereY(), 1);
  EXPECT_EQ(PendingEndCode(), 0) << "the last PC's end request is gone";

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

// A PC made while another lives (a test's own machine inside the harness's
// PC) binds itself, and gives the binding back when it ends.
TEST(Pc, OneMadeInsideAnotherBindsTheOuterAgainAsItEnds) {
  Pc* const outer = BoundPc();
  ASSERT_NE(outer, nullptr);
  {
    Pc inner;
    EXPECT_EQ(BoundPc(), &inner);
    StartClock(ClockKind::Virtual, 1000);
  }
  EXPECT_EQ(BoundPc(), outer);
  EXPECT_EQ(CurrentClockKind(), ClockKind::Real) << "the inner PC's clock reached the outer";
}

}  // namespace
