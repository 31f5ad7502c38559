// File and drive helpers.
#pragma once

#include <string>
#include <string_view>

bool FileExists(std::string_view name);
bool DriveReady(std::string_view drive);
void UpperCaseText(std::string& text);
void EraseFile(std::string_view name);
// True when the first two characters of COMSPEC are exactly "A:": the
// system was started from diskette A: (a lower-case a: does not count).
bool StartedFromDriveA();
