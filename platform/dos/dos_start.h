// The DOS layer's start from the machine, and what the program's end and
// the console's hooks ask of it: drives changed, writes flushed, files
// closed. Its start gives the console its hooks.
#pragma once

#include <string>
#include <vector>

struct MachineConfig;

// Drives, current directory, environment, arguments.
bool StartDos(const MachineConfig& config, const std::vector<std::string>& args,
              std::string& error);
void SetDriveInserted(char letter, bool inserted);
void SetDriveWriteProtected(char letter, bool write_protected);
void CloseAllFiles();
// The one point at which writes held back reach the host before the
// program waits for a key: open files' gathered records and text, then
// the drives' own. A host that refuses them is a host error (exit 64).
void FlushBeforeKeyWait();
