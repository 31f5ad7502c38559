// Czech texts for I/O results.
#include "ui/iotext.h"

#include <fmt/format.h>

#include "platform/dos.h"

namespace {

// Pairs one I/O result code with its sentence. The text points at a string literal, so it stays
// valid for the whole run, and callers get their own std::string copy.
struct IoText {
  int16_t code;
  const char* text;
};

// Searched from the top, so order does not matter, but if a code were listed twice only its first
// entry would be found. Code 0 is listed too, so a success also gets a sentence, "O.K.".
constexpr IoText kIoTexts[] = {
    {0, "O.K."},
    {1, "Soubor neexistuje !"},
    {2, "Soubor nelze otevrit pro vstup nebot neexistuje !"},
    {3, "Soubor nelze otevrit pro vystup nebot neexistuje !"},
    {4, "Soubor nelze otevrit !"},
    {5, "Ze souboru nelze cist !"},
    {6, "Do souboru nelze zapisovat !"},
    {15, "Adresar nenalezen !"},
    {16, "Chyba v ciselnem formatu !"},
    {32, "Nedovolena operace na logickem zarizeni !"},
    {33, "Pristup neni dovolen v primem modu !"},
    {34, "Nelze priradit na standartni soubor !"},
    {100, "Pokus o cteni za koncem souboru !"},
    {101, "Plny disk !"},
    {102, "Neprirazen soubor procedurou ASSIGN !"},
    {103, "Soubor neni otevren !"},
    {104, "Soubor neni otevren pro cteni !"},
    {105, "Soubor neni otevren pro zapis !"},
    {144, "Rozdilna delka zaznamu !"},
    {145, "Vystaveni ukazatele za konec souboru !"},
    {150, "Disk je chranen proti zapisu !"},
    {151, "Neznama jednotka !"},
    {152, "Tiskarna neni v rezimu ON-LINE nebo READI !"},
    {153, "Neocekavany konec souboru !"},
    {154, "Chyba zabezpeceni dat (CRC) !"},
    {157, "Neznamy typ media !"},
    {159, "V tiskarne neni papir !"},
    {160, "Neni zapojena tiskarna !"},
    {162, "Pokus o cteni souboru, ktery jiz pouziva jiny uzivatel !"},
    {240, "Chyba zapisu na disk !"},
    {241, "Adresar je plny !"},
    {242, "Prekroceni objemu souboru !"},
    {255, "Soubor zmizel !"},
};

}  // namespace

std::string IoMessageFor(int16_t code) {
  for (const IoText& entry : kIoTexts)
    if (entry.code == code) return entry.text;
  // Gaps in the table end here with the number kept in the text: code 7 gives "Neidentifikovany
  // druh IO-chyby: 7".
  return fmt::format("Neidentifikovany druh IO-chyby: {}", code);
}

// Fetches just once and passes the value on, because fetching clears it and a second fetch would
// lose the error.
IoOutcome IoErrorText() { return IoOutcomeFor(IoResult()); }

IoOutcome IoOutcomeFor(int16_t code) { return {code, IoMessageFor(code)}; }
