// A few small DOS programs for the C: of a demo machine, made here byte by
// byte, so that a checksum run on a fresh demo machine has something to
// check. Each one prints a line and ends.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/machine_internal.h"

namespace fs = std::filesystem;

namespace {

// A .COM program: loaded at offset 0x100, prints text with DOS function 9
// and ends with function 0x4C.
std::string ComProgram(const std::string& text) {
  const uint16_t message = 0x100 + 12;  // the code below is 12 bytes
  std::string p;
  p += "\xB4\x09";                                         // mov ah, 9
  p += '\xBA';                                             // mov dx, message
  p += static_cast<char>(message & 0xFF);
  p += static_cast<char>(message >> 8);
  p += "\xCD\x21";                                         // int 21h
  p += std::string("\xB8\x00\x4C", 3);                     // mov ax, 4C00h
  p += "\xCD\x21";                                         // int 21h
  p += '\x90';                                             // nop
  p += text + "\r\n$";
  return p;
}

// An .EXE program: a one-paragraph-aligned MZ header of 32 bytes, then
// code that sets DS to its own segment, prints text and ends.
std::string ExeProgram(const std::string& text) {
  std::string code;
  code += "\x0E\x1F";                                      // push cs; pop ds
  code += "\xB4\x09";                                      // mov ah, 9
  code += std::string("\xBA\x0E\x00", 3);                  // mov dx, 000Eh
  code += "\xCD\x21";                                      // int 21h
  code += std::string("\xB8\x00\x4C", 3);                  // mov ax, 4C00h
  code += "\xCD\x21";                                      // int 21h
  code += '\x90';                                          // nop (to 14 bytes)
  code += text + "\r\n$";

  const size_t header = 32;
  const size_t size = header + code.size();
  std::string h(header, '\0');
  auto put16 = [&](size_t at, size_t v) {
    h[at] = static_cast<char>(v & 0xFF);
    h[at + 1] = static_cast<char>((v >> 8) & 0xFF);
  };
  h[0] = 'M';
  h[1] = 'Z';
  put16(2, size % 512);             // bytes in the last page
  put16(4, (size + 511) / 512);     // pages
  put16(6, 0);                      // relocations
  put16(8, header / 16);            // header paragraphs
  put16(10, 0x10);                  // minimum extra paragraphs
  put16(12, 0xFFFF);                // maximum extra paragraphs
  put16(14, 0);                     // SS
  put16(16, 0x200);                 // SP
  put16(18, 0);                     // checksum
  put16(20, 0);                     // IP
  put16(22, 0);                     // CS
  put16(24, 0x1C);                  // relocation table offset
  return h + code;
}

}  // namespace

bool WriteDemoPrograms(const fs::path& c_dir, std::string& error) {
  struct Program {
    const char* path;
    std::string bytes;
  };
  const std::vector<Program> programs = {
      {"HELLO.COM", ComProgram("Ahoj, svete!")},
      {"DATUM.COM", ComProgram("Dnes je hezky den.")},
      {"NASTROJE/SOUCET.EXE", ExeProgram("Soucet: 42")},
      {"NASTROJE/VYPIS.COM", ComProgram("Vypis je prazdny.")},
  };
  std::error_code ec;
  if (!fs::is_directory(c_dir, ec)) {
    error = "the demo programs need drive C: as a folder (" + c_dir.string() + ")";
    return false;
  }
  for (const Program& p : programs) {
    const fs::path path = c_dir / p.path;
    fs::create_directories(path.parent_path(), ec);
    if (!WriteFileAtomically(path, p.bytes, error)) return false;
  }
  return true;
}
