// Shared pieces of the benchmark programs.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

// A fresh work folder under $TMPDIR (or /tmp); empty path on failure.
inline std::filesystem::path MakeBenchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") +
                     "/kvardelo-bench-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return {};
  return buf.data();
}
