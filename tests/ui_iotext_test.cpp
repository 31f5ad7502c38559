// Czech sentences for I/O results.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/dos_drives.h"
#include "tests/support/platform_kit.h"
#include "ui/iotext.h"

namespace {

// Checks the sentence chosen for a result code, and then the same sentences reached through a real
// pending result. IoMessageFor only maps a number to text, while IoErrorText takes the result that
// a file operation left behind and returns the code with its sentence.
TEST(UiIoTextTest, SentencesForCodes) {
  struct Case {
    int16_t code;
    const char* text;
  };
  // Codes without a sentence must show their full signed number. Cut to a byte, 256 would turn
  // into 0 and read as O.K., and -1 would turn into 255. -32768 is the lowest value of the type
  // and has no positive counterpart in 16 bits.
  const Case cases[] = {
      {0, "O.K."},
      {2, "Soubor nelze otevrit pro vstup nebot neexistuje !"},
      {3, "Soubor nelze otevrit pro vystup nebot neexistuje !"},
      {5, "Ze souboru nelze cist !"},
      {15, "Adresar nenalezen !"},
      {100, "Pokus o cteni za koncem souboru !"},
      {150, "Disk je chranen proti zapisu !"},
      {152, "Tiskarna neni v rezimu ON-LINE nebo READI !"},
      {162, "Pokus o cteni souboru, ktery jiz pouziva jiny uzivatel !"},
      {255, "Soubor zmizel !"},
      {17, "Neidentifikovany druh IO-chyby: 17"},
      {18, "Neidentifikovany druh IO-chyby: 18"},
      {203, "Neidentifikovany druh IO-chyby: 203"},
      {256, "Neidentifikovany druh IO-chyby: 256"},
      {-1, "Neidentifikovany druh IO-chyby: -1"},
      {-32768, "Neidentifikovany druh IO-chyby: -32768"},
  };
  for (const Case& c : cases) EXPECT_EQ(IoMessageFor(c.code), c.text) << c.code;
  EXPECT_EQ(IoMessageFor(162).size(), 56u);  // the longest sentence
}

TEST(UiIoTextTest, IoErrorTextFetchesThePendingResultAndClearsIt) {
  kit::StartConsoleForTest();
  kit::DosMachine m;
  DosFile f;
  Assign(f, "C:\\MISSING.DAT");
  // Mode 0 opens for reading only.
  SetFileMode(0);
  // Io::Fetch leaves the failure pending for IoErrorText to collect.
  Reset(f, 1, Io::Fetch);
  const IoOutcome missing = IoErrorText();
  EXPECT_EQ(missing.LastIoError, 2);
  EXPECT_EQ(missing.LastIoMessage, "Soubor nelze otevrit pro vstup nebot neexistuje !");
  const IoOutcome again = IoErrorText();  // fetched: nothing pending
  EXPECT_EQ(again.LastIoError, 0);
  EXPECT_EQ(again.LastIoMessage, "O.K.");

  th::WriteFile(m.c / "THERE.DAT", "x");
  th::ChangedOutside();
  // The failed Reset left f closed, so the same variable can be assigned to another file.
  Assign(f, "C:\\THERE.DAT");
  Reset(f, 1, Io::Fetch);
  const IoOutcome there = IoErrorText();
  EXPECT_EQ(there.LastIoError, 0);
  EXPECT_EQ(there.LastIoMessage, "O.K.");
  Close(f);
}

}  // namespace
