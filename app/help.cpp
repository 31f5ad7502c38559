// The three help pages: a title bar, a caption bar and a text window in
// between, one page at a time, each ended by a key.
#include "app/help.h"

#include <string_view>

#include "platform/console/console.h"
#include "platform/dos.h"
#include "ui/boxes.h"
#include "ui/windows.h"

namespace {

// Shows fixed Czech help text and then ends the program, so a run that asks for help makes no
// system-area or checksum check. The pages are constant arrays with one string per screen row, and
// the code does no wrapping or paging of its own. The two bars are drawn once and stay up while
// the window between them is cleared and refilled for each page.
constexpr uint8_t kBarBackground = kRed;
constexpr uint8_t kBarText = kYellow;
constexpr uint8_t kPageBackground = kLightGray;
constexpr uint8_t kPageText = kBlack;

// Page 1 fills all 23 rows of the text window; its last line is written
// without a line end so that the window does not scroll.
constexpr std::string_view kPage1[] = {
    "                            Navod pro  \"KVARDELO\"",
    "                            ---------------------",
    "",
    " Tento program slouzi ke kontrole, zalohovani a obnoveni systemove oblasti: ",
    "",
    " 1. Pameti CMOS",
    " 2. Master boot record ( hlavniho zavadeciho sectoru )",
    " 3. Boot sectoru",
    "",
    "   Data se daji zalohovat na pevny disk C: (implicitne nastaveny, po-",
    "kud neni zadan zadny paremetr) nebo na disketove mechaniky. Pokud chce-",
    "te ulozit data na disketu staci spustit program s parametrem disku (na-",
    "pr.: KVARDELO.EXE A: ap). Pokud spoustite program kvardelo z diskety je",
    "take nutne zadat tento paremetr (napr. a:\\kvardelo a:).",
    "Pro obnoveni nektere systemove oblasti je nutno zadat heslo. Je to bez-",
    "pecnostni opatreni proti mene zkusenym uzivatelum. Jiste znate situaci,",
    "kdy kolegovi \"tam neco piplo\" a on pak zbesile macka vsechny klavesy.",
    "Pokud vam nepujde pocitac, muzete obnovit systemovou oblast ze systemo-",
    "ve diskety prikazem   a:\\kvardelo a:    . Zachrannou disketu vytvorite",
    "nasledovne (plati pro MS-DOS 6.20):",
    " 1. Z dosu napisete format a: /u /s  (vyrobeni systemove diskety)",
    " 2. Okopirujete soubor KVARDELO.EXE na disketu A:",
    " 3. Spustite a:\\kvardelo a:",
};

// 22 lines for a window of 23 rows: a line end after the last one moves the cursor to row 23 and
// nothing scrolls. A 23rd line would need the treatment of page 1, and a 24th would not fit. Keep
// each string under 80 characters, or it takes a second row. A doubled backslash shows as one.
constexpr std::string_view kPage2[] = {
    "Pro boj s viry (hlavne temi uplne novymi a tedy jeste neznamymi) jsou",
    "dobre kontrolni soucty spustitelnych souboru.",
    "Tento program volitelne vytvori kontrolni soucty a kontroluje podle nich",
    "spustitelne soubory. Pro kont. soucty musi byt zadan druhy parametr",
    "napr.: -7 znamena kontroluj kazdy sedmy den na kontrolni soucty",
    "Nejlepe je zaradit program KVARDELO do autoexecu.",
    "Po virove nakaze je nejlepe smazat kont. souc. programem ODKLID.EXE .",
    "",
    "1. Priklad:  C:\\UTIL\\KVARDELO C: -7  ",
    "Soubory se zalohovanou pameti CMOS, MASTER BOOT a BOOT RECORD budou na",
    "disku C: . Pri kazdem restartu pocitace bude probihat kontrola CMOS,",
    "MASTER BOOT A BOOT RECORD. Kazdych 7 dni bude probihat kontrola na kon-",
    "trolni soucty.",
    "",
    "2. priklad:  A:\\KVARDELO A: ",
    "Soubory se zalohovanou pameti CMOS, MASTER BOOT a BOOTRECORD budou na-",
    "hrany na disketu A: . Pokud jiz na diskete existuji, tak probehne kon-",
    "trola neporusenosti systemovych oblasti. Pokud doslo ke zmene nektere",
    "oblasti (napr. virem nebo nehodou) bude nabidnuta obnova.",
    "",
    "Priklad na obnoveni CMOS, MASTER BOOT, BOOT RECORD:",
    "a:\\kvardelo.exe a:",
};

constexpr std::string_view kPage3[] = {
    "Co delat, kdyz je pocitac napaden neznamym virem?",
    "-------------------------------------------------",
    "",
    "Doporucuji pri hlaseni o zmene kontrolnich souctu mackat napr. MEZERNIK.",
    "V hlavnim adresari (ROOTu) je vytvoren soubor konsouc.txt, ktery obsahuje",
    "seznam zmenenych souboru. Pokud polozka \"vir delka\" obsahuje vzdy stej-",
    "nou hodnotu (napr. 1376 pri napadeni virem HELLOVEEN 1376), pak je jis-",
    "te, ze vas system je napaden virem (napr. H-1376).",
    "Pak doporucuji pro odstraneni viru nasledujici:",
    "1. Spustit A:\\KVARDELO.EXE C: -0 ze systemove diskety",
    "2. Smazat podezdrele soubory klavesou CTRL+D",
    "3. Vytisknout si soubor c:\\konsouc.txt na tiskarne",
    "V ROOTu budou v souboru konsouc.txt zaznamenany podezrele zmeny.",
};

}  // namespace

// Reached from SetUpBackupPaths before the drive letter is looked at, so help needs no diskette in
// the drive. It must not return, as the caller has no path for that.
void ShowHelp() {
  DrawWindow(1, 1, 80, 1, kBarBackground, kBarText, kNoFrame);
  // Written without a line end, because the bar is a single row and a new line would scroll the
  // text out of it.
  Write("                             KVARDELO.EXE v 2.8 K");
  DrawWindow(1, 25, 80, 25, kBarBackground, kBarText, kNoFrame);
  Write(" Napoveda programu KVARDELO  -  pokracovani libovolnou klavesou");
  // Drawn last so that it is the current window: the page text and each ClrScr below then act on
  // rows 2 to 24 and leave the bars alone.
  DrawWindow(1, 2, 80, 24, kPageBackground, kPageText, kNoFrame);

  WriteLines(kPage1, false);
  ReadKey();
  ClrScr();
  WriteLines(kPage2);
  ReadKey();
  ClrScr();
  WriteLines(kPage3);
  // Without this wait the last page would vanish at once in the screen reset.
  ReadKey();

  ResetScreen();
  // Ends the run with exit code 0, which keeps the [[noreturn]] promise of the declaration.
  Halt(0);
}
