// The repair hint of a machine halted after an alarm: the command that
// repairs it on this host, the one that halted with --boot A: added.
#pragma once

#include <string>
#include <vector>

// One word as a POSIX shell reads it back unchanged: as it stands when it
// holds only characters that are safe there, else in single quotes, and
// as $'...' with \xHH escapes when it holds bytes that are not printable
// ASCII (so that nothing shown on a terminal can act on it).
std::string ShellQuoteWord(const std::string& word, bool first = false);

// The command line given (the program's name first, an earlier --boot
// left out) as the repair command: the program, --boot A:, then the other
// words as they were, each quoted for a shell.
std::string RepairCommandLine(const std::vector<std::string>& words);

// The hint shown and written when a machine halted after an alarm.
std::string RepairHint(const std::string& command_line);
