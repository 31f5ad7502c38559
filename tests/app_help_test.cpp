// The three help pages, shown by the real program and compared with the
// screen cell by cell.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace {

// Rows 2 to 24 of the screen as the user sees them (trailing blanks of a
// row do not matter; the rest of the row must be blank).
const std::vector<std::string> kPage1 = {
    R"(                            Navod pro  "KVARDELO")",
    R"(                            ---------------------)",
    R"()",
    R"( Tento program slouzi ke kontrole, zalohovani a obnoveni systemove oblasti: )",
    R"()",
    R"( 1. Pameti CMOS)",
    R"( 2. Master boot record ( hlavniho zavadeciho sectoru ))",
    R"( 3. Boot sectoru)",
    R"()",
    R"(   Data se daji zalohovat na pevny disk C: (implicitne nastaveny, po-)",
    R"(kud neni zadan zadny paremetr) nebo na disketove mechaniky. Pokud chce-)",
    R"(te ulozit data na disketu staci spustit program s parametrem disku (na-)",
    R"(pr.: KVARDELO.EXE A: ap). Pokud spoustite program kvardelo z diskety je)",
    R"(take nutne zadat tento paremetr (napr. a:\kvardelo a:).)",
    R"(Pro obnoveni nektere systemove oblasti je nutno zadat heslo. Je to bez-)",
    R"(pecnostni opatreni proti mene zkusenym uzivatelum. Jiste znate situaci,)",
    R"(kdy kolegovi "tam neco piplo" a on pak zbesile macka vsechny klavesy.)",
    R"(Pokud vam nepujde pocitac, muzete obnovit systemovou oblast ze systemo-)",
    R"(ve diskety prikazem   a:\kvardelo a:    . Zachrannou disketu vytvorite)",
    R"(nasledovne (plati pro MS-DOS 6.20):)",
    R"( 1. Z dosu napisete format a: /u /s  (vyrobeni systemove diskety))",
    R"( 2. Okopirujete soubor KVARDELO.EXE na disketu A:)",
    R"( 3. Spustite a:\kvardelo a:)",
};

const std::vector<std::string> kPage2 = {
    R"(Pro boj s viry (hlavne temi uplne novymi a tedy jeste neznamymi) jsou)",
    R"(dobre kontrolni soucty spustitelnych souboru.)",
    R"(Tento program volitelne vytvori kontrolni soucty a kontroluje podle nich)",
    R"(spustitelne soubory. Pro kont. soucty musi byt zadan druhy parametr)",
    R"(napr.: -7 znamena kontroluj kazdy sedmy den na kontrolni soucty)",
    R"(Nejlepe je zaradit program KVARDELO do autoexecu.)",
    R"(Po virove nakaze je nejlepe smazat kont. souc. programem ODKLID.EXE .)",
    R"()",
    R"(1. Priklad:  C:\UTIL\KVARDELO C: -7)",
    R"(Soubory se zalohovanou pameti CMOS, MASTER BOOT a BOOT RECORD budou na)",
    R"(disku C: . Pri kazdem restartu pocitace bude probihat kontrola CMOS,)",
    R"(MASTER BOOT A BOOT RECORD. Kazdych 7 dni bude probihat kontrola na kon-)",
    R"(trolni soucty.)",
    R"()",
    R"(2. priklad:  A:\KVARDELO A:)",
    R"(Soubory se zalohovanou pameti CMOS, MASTER BOOT a BOOTRECORD budou na-)",
    R"(hrany na disketu A: . Pokud jiz na diskete existuji, tak probehne kon-)",
    R"(trola neporusenosti systemovych oblasti. Pokud doslo ke zmene nektere)",
    R"(oblasti (napr. virem nebo nehodou) bude nabidnuta obnova.)",
    R"()",
    R"(Priklad na obnoveni CMOS, MASTER BOOT, BOOT RECORD:)",
    R"(a:\kvardelo.exe a:)",
};

const std::vector<std::string> kPage3 = {
    R"(Co delat, kdyz je pocitac napaden neznamym virem?)",
    R"(-------------------------------------------------)",
    R"()",
    R"(Doporucuji pri hlaseni o zmene kontrolnich souctu mackat napr. MEZERNIK.)",
    R"(V hlavnim adresari (ROOTu) je vytvoren soubor konsouc.txt, ktery obsahuje)",
    R"(seznam zmenenych souboru. Pokud polozka "vir delka" obsahuje vzdy stej-)",
    R"(nou hodnotu (napr. 1376 pri napadeni virem HELLOVEEN 1376), pak je jis-)",
    R"(te, ze vas system je napaden virem (napr. H-1376).)",
    R"(Pak doporucuji pro odstraneni viru nasledujici:)",
    R"(1. Spustit A:\KVARDELO.EXE C: -0 ze systemove diskety)",
    R"(2. Smazat podezdrele soubory klavesou CTRL+D)",
    R"(3. Vytisknout si soubor c:\konsouc.txt na tiskarne)",
    R"(V ROOTu budou v souboru konsouc.txt zaznamenany podezrele zmeny.)",
};

const std::string kTitle = std::string(29, ' ') + "KVARDELO.EXE v 2.8 K";

std::string Padded(const std::string& row) {
  return row + std::string(80 - row.size(), ' ');
}

// The whole help screen: the title bar, the page in the text window, the
// caption bar, and their colours, cell by cell.
void ExpectHelpPage(const th::Screen& s, const std::vector<std::string>& page) {
  EXPECT_EQ(s.Row(1), Padded(kTitle));
  for (int row = 2; row <= 24; ++row) {
    const size_t line = static_cast<size_t>(row - 2);
    EXPECT_EQ(s.Row(row), Padded(line < page.size() ? page[line] : ""))
        << "screen row " << row;
  }
  // The caption: one row of text that did not wrap into the text window.
  EXPECT_NE(s.Row(25), std::string(80, ' '));
  for (int col = 1; col <= 80; ++col) {
    ASSERT_EQ(s.Attr(col, 1), 0x4E) << "title, col " << col;   // yellow on red
    ASSERT_EQ(s.Attr(col, 25), 0x4E) << "caption, col " << col;
    for (int row = 2; row <= 24; ++row)
      ASSERT_EQ(s.Attr(col, row), 0x70) << "col " << col << " row " << row;
  }
  EXPECT_EQ(s.wx1, 1);
  EXPECT_EQ(s.wy1, 2);
  EXPECT_EQ(s.wx2, 80);
  EXPECT_EQ(s.wy2, 24);
}

void ExpectEndScreen(const th::RunResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.screen.AllText(), std::string(24, '\n'));
  for (int row = 1; row <= 25; ++row)
    for (int col = 1; col <= 80; ++col)
      ASSERT_EQ(r.screen.Attr(col, row), 0x07) << col << "," << row;
  EXPECT_EQ(r.screen.cursor_col, 1);
  EXPECT_EQ(r.screen.cursor_row, 1);
  EXPECT_EQ(r.screen.wx1, 1);
  EXPECT_EQ(r.screen.wy1, 1);
  EXPECT_EQ(r.screen.wx2, 80);
  EXPECT_EQ(r.screen.wy2, 25);
}

th::RunResult RunHelp(const std::string& keys,
                      const std::vector<std::string>& args = {"/?"}) {
  th::Machine m = th::NewMachine();
  th::RunOptions o;
  o.args = args;
  o.keys = keys;
  o.screens = true;
  return th::Run(m, o);
}

TEST(AppHelp, ThreePagesOneKeyEach) {
  th::RunResult r = RunHelp("a<Space><Enter>");
  ASSERT_EQ(r.screens.size(), 3u) << r.err;
  {
    SCOPED_TRACE("page 1");
    ExpectHelpPage(r.screens[0], kPage1);
    // The last line has no line end: the cursor stays behind it on the
    // window's last row, and nothing scrolled.
    EXPECT_EQ(r.screens[0].cursor_col, 28);
    EXPECT_EQ(r.screens[0].cursor_row, 24);
  }
  {
    SCOPED_TRACE("page 2");
    ExpectHelpPage(r.screens[1], kPage2);
    EXPECT_EQ(r.screens[1].cursor_col, 1);
    EXPECT_EQ(r.screens[1].cursor_row, 2 + 22);
  }
  {
    SCOPED_TRACE("page 3");
    ExpectHelpPage(r.screens[2], kPage3);
    EXPECT_EQ(r.screens[2].cursor_row, 2 + 13);
  }
  ExpectEndScreen(r);
  // Exactly three keys were read, and no check of the system ran.
  const std::vector<std::string> keys = r.Events("key");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(th::EventInt(keys[0], "code"), 'a');
  EXPECT_EQ(th::EventInt(keys[2], "code"), 13);
  EXPECT_TRUE(r.Events("disk_read").empty());
  EXPECT_TRUE(r.Events("disk_write").empty());
  EXPECT_TRUE(r.Events("cmos_write").empty());
}

// A two-part key is two key presses: its second code turns the next page
// at once, without a wait of its own.
TEST(AppHelp, TwoPartKeyTurnsTwoPages) {
  struct Case {
    const char* keys;
    std::vector<const std::vector<std::string>*> pages_waited_on;
  };
  const Case cases[] = {
      {"<F1>x", {&kPage1, &kPage3}},
      {"x<Down>", {&kPage1, &kPage2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    th::RunResult r = RunHelp(c.keys);
    ASSERT_EQ(r.screens.size(), c.pages_waited_on.size()) << r.err;
    for (size_t i = 0; i < r.screens.size(); ++i)
      ExpectHelpPage(r.screens[i], *c.pages_waited_on[i]);
    EXPECT_EQ(r.Events("key").size(), 3u);
    ExpectEndScreen(r);
  }
}

}  // namespace
