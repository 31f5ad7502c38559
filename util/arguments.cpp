// The program's DOS arguments and the backup paths.
#include "util/arguments.h"

#include "platform/dos.h"
#include "util/files.h"

namespace {

bool IsFloppyLetter(char c) {
  return c == 'A' || c == 'B' || c == 'a' || c == 'b';
}

}  // namespace

DosArguments ReadArguments() {
  DosArguments parsed;
  parsed.count = ParamCount();
  parsed.program = ParamStr(0);
  if (parsed.count >= 1) parsed.first = ParamStr(1);
  if (parsed.count >= 2) parsed.second = ParamStr(2);

  // Two characters at most are compared, case-sensitively: "/help" cuts to "/h" and matches, while
  // "h" and "?" match only as the whole argument.
  const std::string head = parsed.first.substr(0, 2);
  parsed.help = head == "/?" || head == "?" || head == "/h" || head == "h";
  if (!parsed.first.empty() && IsFloppyLetter(parsed.first[0]))
    parsed.backup_drive = parsed.first[0];
  // Upper-cased in a copy, so first stays as typed; "c:" matches below, "c:\" does not.
  std::string upper = parsed.first;
  UpperCaseText(upper);
  parsed.system_checks = upper.empty() || upper == "C:" || upper == "A:";
  return parsed;
}

// The prefix is joined unchanged, so it must bring its own trailing backslash: "A:\" gives
// "A:\master.och".
BackupPaths BackupPathsIn(std::string_view prefix) {
  const std::string folder(prefix);
  return {folder + "master.och", folder + "boot.och", folder + "cmos.zal"};
}
