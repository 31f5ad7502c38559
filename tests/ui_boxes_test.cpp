// Message boxes and the alarm beep: exact cells, what comes back after the
// box, the keys read and the speaker's events on the virtual clock.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/platform_kit.h"
#include "ui/boxes.h"
#include "ui/windows.h"

namespace {

using kit::CellAttr;
using kit::CellChar;
using kit::CellText;

// A busy screen under the boxes, with the cursor and an odd attribute set,
// so that a restore that misses anything shows.
void BusyScreen() {
  // Background 1 and text 14 give attribute 0x1E, the value the tests look for just beside a box.
  DrawWindow(1, 1, 80, 25, 1, 14, 0);
  for (int row = 1; row <= 25; ++row) {
    // The letters run from B on row 1 to Z on row 25, so a shift by one row shows. A line has 79
    // characters, not 80, because filling column 80 of row 25 would wrap and scroll the screen.
    GotoXY(1, row);
    Write(std::string(79, static_cast<char>('A' + row % 26)));
  }
  // Cursor positions count from the window's corner, so the cursor lands on screen column 16, row
  // 15. The window is set first because setting it moves the cursor home.
  Window(10, 12, 60, 20);
  GotoXY(7, 4);
  SetTextAttr(0x9C);
}

// The beep of one pass as event names and values, after the first event
// of the pass.
const std::vector<std::pair<std::string, int>> kBeepPass = {
    {"tone", 400}, {"delay", 25},  {"delay", 50},    {"tone", 200},
    {"delay", 50}, {"tone", 400},  {"delay", 50},    {"tone", 600},
    {"delay", 50}, {"tone_off", 0}, {"delay", 100}};

// Reduces the log to the speaker's part, in its order, as pairs that compare directly with
// kBeepPass. Keys and other events are dropped; tone_off carries no value here and gets 0.
std::vector<std::pair<std::string, int>> SpeakerEvents(
    const std::vector<std::string>& events) {
  std::vector<std::pair<std::string, int>> out;
  for (const std::string& e : events) {
    const std::string name = th::EventName(e);
    if (name == "tone") out.push_back({name, int(th::EventInt(e, "hz"))});
    if (name == "delay") out.push_back({name, int(th::EventInt(e, "ms"))});
    if (name == "tone_off") out.push_back({name, 0});
  }
  return out;
}

// Expects the red box of a 14-character text on rows 3 to 5 in a dump.
void ExpectErrorBoxInDump(const th::Screen& s, const std::string& text) {
  // The frame starts in column 3, the text in column 4, and one blank cell follows the text. With
  // 14 characters the text fills columns 4 to 17, column 18 is blank and the frame ends in column
  // 19.
  const int right = static_cast<int>(text.size()) + 5;
  EXPECT_EQ(s.Char(3, 3), U'╔');
  EXPECT_EQ(s.Char(right, 3), U'╗');
  EXPECT_EQ(s.Char(3, 5), U'╚');
  EXPECT_EQ(s.Char(right, 5), U'╝');
  EXPECT_EQ(s.Char(4, 3), U'═');
  EXPECT_EQ(s.Char(3, 4), U'║');
  EXPECT_EQ(s.Char(right, 4), U'║');
  EXPECT_EQ(s.Text(4, 4, static_cast<int>(text.size()) + 1), text + " ");
  for (int row = 3; row <= 5; ++row)
    for (int col = 3; col <= right; ++col)
      EXPECT_EQ(s.Attr(col, row), 0x4F) << col << "," << row;
  EXPECT_EQ(s.Attr(right + 1, 4), 0x1E);  // the screen beside the box
  // The window is the single row inside the frame. The cursor rests on the blank after the text,
  // given here in screen columns: 18 for 14 characters.
  EXPECT_EQ(s.wx1, 4);
  EXPECT_EQ(s.wy1, 4);
  EXPECT_EQ(s.wx2, right - 1);
  EXPECT_EQ(s.wy2, 4);
  EXPECT_EQ(s.cursor_col, right - 1);
  EXPECT_EQ(s.cursor_row, 4);
}

TEST(UiBoxesTest, AlarmBeepPlaysTenPassesAndEndsSilent) {
  const size_t first = kit::StartConsoleForTest();
  const int64_t start = MachineElapsedMs();
  AlarmBeep();
  // The delays of one pass add up to 25 + 50 + 50 + 50 + 50 + 100 = 325 ms, so ten passes take
  // 3250 ms.
  EXPECT_EQ(MachineElapsedMs() - start, 3250);
  const std::vector<std::string> events = kit::EventsFrom(first);
  const auto speaker = SpeakerEvents(events);
  ASSERT_EQ(speaker.size(), 10 * kBeepPass.size());
  for (size_t i = 0; i < speaker.size(); ++i)
    EXPECT_EQ(speaker[i], kBeepPass[i % kBeepPass.size()]) << "event " << i;
  // Each pass starts 325 ms after the one before.
  const auto tones = kit::Named(events, "tone");
  // A pass has four tones, so tone pass * 4 opens it. The last pass opens with tone 36, 2925 ms
  // after the first.
  for (int pass = 0; pass < 10; ++pass)
    EXPECT_EQ(th::EventInt(tones[static_cast<size_t>(pass) * 4], "t") -
                  th::EventInt(tones[0], "t"),
              pass * 325);
  EXPECT_EQ(th::EventName(kit::Named(events, "tone_off").back()), "tone_off");
  EXPECT_EQ(speaker.back().first, "delay");
}

TEST(UiBoxesTest, ErrorBoxShowsWaitsForAKeyAndPutsTheScreenBack) {
  struct Case {
    const char* keys;
    char box_key;
    int next_key;  // read after the box, -1: none waiting
  };
  // The key comes after 5 s, later than the 3250 ms beep, so the box really has to wait for it. F1
  // arrives as two reads: ErrorBox returns the 0 and leaves the 59 for the next ReadKey.
  const Case cases[] = {{"<after 5s>n", 'n', -1},
                        {"<after 5s>N", 'N', -1},
                        {"<after 5s><F1>", 0, 59}};
  for (const Case& c : cases) {
    // A new directory for each case, so 0001.txt cannot be one left by the case before.
    th::TempDir dumps;
    kit::StartConsoleForTest(c.keys, kit::kTestClockStart, dumps.path);
    BusyScreen();
    const kit::ScreenState before = kit::Snapshot();
    const char box_key = ErrorBox(" Spatne heslo!");
    // The old screen is already back when ErrorBox returns, so the box itself can only be checked
    // in the dump.
    const th::Screen shown = th::ReadScreen(dumps.path / "0001.txt");
    ExpectErrorBoxInDump(shown, " Spatne heslo!");
    kit::ExpectSameState(kit::Snapshot(), before, c.keys);
    EXPECT_EQ(box_key, c.box_key) << c.keys;
    if (c.next_key >= 0) {
      EXPECT_EQ(ReadKey(), c.next_key) << c.keys;
    }
  }
}

TEST(UiBoxesTest, KeyTypedDuringTheBeepClosesTheBoxWhenTheBeepEnds) {
  const size_t first = kit::StartConsoleForTest("<after 0s>y");
  const int64_t start = MachineElapsedMs();
  EXPECT_EQ(ErrorBox("x"), 'y');
  // The 3250 ms beep plus 10 ms for reading the key. The full event count below shows that an
  // early key does not cut the beep short.
  EXPECT_LE(MachineElapsedMs() - start, 3260);
  EXPECT_EQ(SpeakerEvents(kit::EventsFrom(first)).size(),
            10 * kBeepPass.size());
}

TEST(UiBoxesTest, TimedErrorBoxBeepsWaitsThreeSecondsAndReadsNoKey) {
  const size_t first = kit::StartConsoleForTest("<after 0s>k");
  BusyScreen();
  const kit::ScreenState before = kit::Snapshot();
  const int64_t start = MachineElapsedMs();
  TimedErrorBox(" Soubor X nelze smazat!");
  const int64_t took = MachineElapsedMs() - start;
  // The 3250 ms beep and the 3000 ms wait make 6250 ms, with 10 ms of slack above.
  EXPECT_GE(took, 6250);
  EXPECT_LE(took, 6260);
  kit::ExpectSameState(kit::Snapshot(), before, "after the timed box");
  const std::vector<std::string> events = kit::EventsFrom(first);
  EXPECT_TRUE(kit::Named(events, "key").empty());
  // The wait must be one single delay of 3000 ms after the beep, hence exactly one event more than
  // the ten passes.
  EXPECT_EQ(SpeakerEvents(events).size(), 10 * kBeepPass.size() + 1);
  EXPECT_EQ(SpeakerEvents(events).back(), std::make_pair(std::string("delay"), 3000));
  EXPECT_TRUE(KeyPressed());  // the key is still waiting
}

TEST(UiBoxesTest, BoxesThatStayOnTheScreen) {
  struct Case {
    const char* name;
    void (*show)(std::string_view);
    std::string text;
    int top;
    uint8_t attr;
    size_t speaker_events;
  };
  const Case cases[] = {
      {"NoticeBox", NoticeBox, " Na tuto jednotku nelze zapisovat!", 8, 0x20, 0},
      {"NoticeBox empty", NoticeBox, "", 8, 0x20, 0},
      {"FinalErrorBox", FinalErrorBox, " Program PRERUSEN", 3, 0x4F,
       10 * kBeepPass.size()},
  };
  for (const Case& c : cases) {
    const size_t first = kit::StartConsoleForTest();
    BusyScreen();
    c.show(c.text);
    // With the empty text the frame ends in column 5. Only the blank in column 4 lies between the
    // sides, the window is one cell wide and the cursor is in its column 1.
    const int len = static_cast<int>(c.text.size());
    const int right = len + 5;
    EXPECT_EQ(CellChar(3, c.top), 201) << c.name;
    EXPECT_EQ(CellChar(right, c.top), 187) << c.name;
    EXPECT_EQ(CellChar(3, c.top + 2), 200) << c.name;
    EXPECT_EQ(CellChar(right, c.top + 2), 188) << c.name;
    EXPECT_EQ(CellChar(3, c.top + 1), 186) << c.name;
    EXPECT_EQ(CellChar(right, c.top + 1), 186) << c.name;
    EXPECT_EQ(CellText(4, c.top + 1, len + 1), c.text + " ") << c.name;
    for (int row = c.top; row <= c.top + 2; ++row)
      for (int col = 3; col <= right; ++col)
        EXPECT_EQ(CellAttr(col, row), c.attr) << c.name << " " << col;
    EXPECT_EQ(CellAttr(right + 1, c.top + 1), 0x1E) << c.name;
    // These boxes put nothing back: the window, cursor and colour stay those of the box, so later
    // output would go inside it.
    const WindowRect w = CurrentWindow();
    EXPECT_EQ(w.x1, 4);
    EXPECT_EQ(w.y1, c.top + 1);
    EXPECT_EQ(w.x2, len + 4);
    EXPECT_EQ(w.y2, c.top + 1);
    EXPECT_EQ(WhereX(), len + 1) << c.name;
    EXPECT_EQ(TextAttr(), c.attr);
    EXPECT_EQ(SpeakerEvents(kit::EventsFrom(first)).size(), c.speaker_events)
        << c.name;
  }
  // The notice of the example spans columns 3 to 39.
  kit::StartConsoleForTest();
  NoticeBox(" Na tuto jednotku nelze zapisovat!");
  EXPECT_EQ(CellChar(39, 8), 187);
}

TEST(UiBoxesTest, TimedNoticeBoxStaysForItsTenths) {
  kit::StartConsoleForTest();
  BusyScreen();
  const kit::ScreenState before = kit::Snapshot();
  const int64_t start = MachineElapsedMs();
  TimedNoticeBox(" System ZASTAVEN", 5, 15, 200);
  const int64_t took = MachineElapsedMs() - start;
  // 200 tenths are 20000 ms. The lower bound leaves room for a first tenth that is cut short, up
  // to 100 ms.
  EXPECT_GT(took, 19900);
  EXPECT_LE(took, 20010);
  kit::ExpectSameState(kit::Snapshot(), before, "after the timed notice");
}

TEST(UiBoxesTest, BoxInsideASavedDialogGivesBackTheDialog) {
  kit::StartConsoleForTest("<after 5s>a");
  BusyScreen();
  const kit::ScreenState before_dialog = kit::Snapshot();
  // The dialog's save stays open while both boxes save and restore for themselves. If a box wrote
  // over this copy, the last restore would bring back the dialog instead of the busy screen.
  const SavedScreen saved = SaveScreen();
  DrawWindow(10, 6, 70, 18, 7, 0, 1);
  Write("dialog");
  const kit::ScreenState dialog = kit::Snapshot();
  ErrorBox(" Chyba");
  kit::ExpectSameState(kit::Snapshot(), dialog, "after the box");
  TimedErrorBox(" Chyba");
  kit::ExpectSameState(kit::Snapshot(), dialog, "after the timed box");
  RestoreScreen(saved);
  kit::ExpectSameState(kit::Snapshot(), before_dialog, "after the dialog");
}

}  // namespace
