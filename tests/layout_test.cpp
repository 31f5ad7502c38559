// The program's own modules stay above the platform layer: none of them
// includes a POSIX, Linux or terminal header.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/harness.h"

namespace fs = std::filesystem;

TEST(LayoutTest, ModulesAboveThePlatformIncludeNoHostHeaders) {
  const std::regex include(R"(^\s*#\s*include\s*<([^>]+)>)");
  const std::regex host_header(
      R"(^(unistd\.h|fcntl\.h|dirent\.h|termios\.h|poll\.h|signal\.h|)"
      R"(sys/.*|linux/.*|curses\.h|ncurses\.h|ncursesw/.*|pthread\.h|)"
      R"(sodium\.h|sodium/.*|toml\+\+/.*|pulse/.*))");
  int files = 0;
  for (const char* dir : {"app", "bootguard", "cmosguard", "checksums", "ui",
                          "util"}) {
    fs::path root = fs::path(KVARDELO_SOURCE_DIR) / dir;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (!entry.is_regular_file()) continue;
      std::string ext = entry.path().extension().string();
      if (ext != ".cpp" && ext != ".h") continue;
      if (entry.path().filename() == "main.cpp") continue;  // the host entry
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (std::regex_search(line, m, include)) {
          std::string header = m[1].str();
          EXPECT_FALSE(std::regex_match(header, host_header))
              << entry.path() << ":" << number << " includes <" << header
              << ">";
        }
      }
    }
  }
  EXPECT_GT(files, 0) << "no module sources found under "
                      << KVARDELO_SOURCE_DIR;
}
