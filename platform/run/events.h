// The machine's events as JSON Lines: to a file, to standard output, or
// kept in memory for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

// Opens the events file, or standard output for "-" (headless only: the
// run's console kind is set before).
bool OpenEvents(const std::filesystem::path& file, std::string& error);
// Keeps the events in memory instead (tests).
void CaptureEventsInMemory();
const std::vector<std::string>& CapturedEvents();
struct EventField {
  const char* key;
  int64_t value;
  bool is_bool = false;
};
void EmitEvent(const char* name, std::initializer_list<EventField> fields = {});
void CloseEvents();
