// The machine folder held for one run at a time.
#pragma once

#include <filesystem>
#include <string>

// Holds the machine folder for this run; a second run waits a short while,
// then gets false with a one-line message. A missing folder is no error
// here (loading the machine reports it).
bool LockMachineFolder(const std::filesystem::path& dir, std::string& error);
