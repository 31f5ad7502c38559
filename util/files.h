// File and drive helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/dos.h"

// The DOS result of a search for name: 0 when it exists; 2, 3 or 18 when
// it does not; another code when the search itself failed (a folder the
// host could not list), which says nothing of the entry.
int16_t LookForFile(std::string_view name);
// Whether a search's result says that there is no such entry.
bool IsNoEntry(int16_t looked);
// True when an entry of that name is found, and when the search failed on
// the host (a folder it could not list): what was not listed may still be
// there. False for no such entry, no such drive and no medium in it.
bool MayExist(std::string_view name);
bool DriveReady(std::string_view drive);
void UpperCaseText(std::string& text);
// The DOS file modes that SetFileMode takes before an open: files only
// read are opened read-only, every other one read/write.
constexpr uint8_t kReadOnlyMode = 0;
constexpr uint8_t kReadWriteMode = 2;

// True when the first two characters of COMSPEC are exactly "A:": the
// system was started from diskette A: (a lower-case a: does not count).
bool StartedFromDriveA();

// A backup is written under a temporary name beside it (the extension
// becomes $$$) and renamed into place only when whole, so that a run that
// fails or is stopped halfway leaves no backup and the next run saves again.
std::string BackupTempName(std::string_view path);
// A backup in place is read-only, hidden and archive (0x23).
constexpr uint8_t kBackupAttributes =
    kAttrReadOnly | kAttrHidden | kAttrArchive;
// Clears the read-only, hidden and system attributes and erases the file.
// Whatever was pending before is fetched first, so that it cannot block the
// erase. The erase's I/O result, fetched; nothing is shown.
int16_t EraseUnprotected(std::string_view name);
// Erases a temporary file left by an earlier run, read-only or not; silent.
void DropBackupTemp(std::string_view temp);
// f: the written and closed temporary file. Sets its attributes and gives
// it the backup's name. The result is the I/O result of the rename, 0 when
// the backup is in place; on failure the temporary file goes.
int16_t PlaceBackup(DosFile& f, std::string_view path, uint8_t attributes);
