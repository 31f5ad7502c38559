// The restore password: a setting of the machine, kept only as a password
// hash. The typed text is never stored, logged or shown.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// True when the typed text is exactly the restore password.
bool IsRestorePassword(std::string_view typed);

// Overwrites a secret's bytes before it is dropped.
void WipeSecret(std::string& secret);

// The value of the restore password when the machine configures no hash.
// It is a setting default, compared only when no hash is stored; a machine
// made by --init-machine stores its hash instead.
extern const char kShippedRestorePassword[];

// Reads a new restore password: twice without echo on a terminal, else one
// line of standard input. False with a message (nothing to store).
bool ReadNewPassword(std::string& password, std::string& error);

// The line that tells the restore password of a new machine and the
// command that changes it (no line break). default_machine: the default
// folder, made on first use, whose command needs no --machine.
std::string NewMachineLine(const std::filesystem::path& dir, bool default_machine);
// The line that confirms a changed restore password (no line break).
std::string PasswordChangedLine(const std::filesystem::path& dir);
