// The layering of the program's folders: the modules above the platform
// layer include no POSIX, Linux or terminal header; no folder includes a
// higher one (platform, util, ui, the guards, app, from the bottom up, the
// three guards side by side); and no file includes, through others, one
// that includes it back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace fs = std::filesystem;

namespace {

struct Include {
  std::string header;  // as written, such as "ui/boxes.h"
  int line = 0;
};

// Source files by their path in the tree ("util/files.cpp").
using IncludeMap = std::map<std::string, std::vector<Include>>;

const std::map<std::string, int> kFolderRank = {
    {"platform", 0},  {"util", 1},      {"ui", 2},  {"bootguard", 3},
    {"cmosguard", 3}, {"checksums", 3}, {"app", 4},
};

std::string FolderOf(const std::string& path) {
  return path.substr(0, path.find('/'));
}

// A header and its source are one module: "ui/boxes.h" and "ui/boxes.cpp".
std::string ModuleOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(0, dot);
}

// Every include of a folder not below the including file's own, and every
// include of a folder that is not one of the program's.
std::vector<std::string> UpwardIncludes(const IncludeMap& files) {
  std::vector<std::string> faults;
  for (const auto& [file, includes] : files) {
    const std::string own = FolderOf(file);
    const auto own_rank = kFolderRank.find(own);
    for (const Include& inc : includes) {
      const std::string target = FolderOf(inc.header);
      const auto rank = kFolderRank.find(target);
      const std::string where =
          file + ":" + std::to_string(inc.line) + " includes " + inc.header;
      if (own_rank == kFolderRank.end() || rank == kFolderRank.end())
        faults.push_back(where + " (folder outside the program)");
      else if (target != own && rank->second >= own_rank->second)
        faults.push_back(where + " (not a lower folder)");
    }
  }
  return faults;
}

// Every cycle between modules, each given as the path that closes it.
std::vector<std::string> IncludeCycles(const IncludeMap& files) {
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& [file, includes] : files) {
    const std::string from = ModuleOf(file);
    edges[from];
    for (const Include& inc : includes) {
      const std::string to = ModuleOf(inc.header);
      if (to != from) edges[from].insert(to);
    }
  }
  std::vector<std::string> cycles;
  std::map<std::string, int> state;  // 1 on the path, 2 done
  std::vector<std::string> path;
  std::function<void(const std::string&)> visit = [&](const std::string& m) {
    state[m] = 1;
    path.push_back(m);
    for (const std::string& next : edges[m]) {
      if (state[next] == 1) {
        std::string text;
        bool on = false;
        for (const std::string& p : path) {
          on = on || p == next;
          if (on) text += p + " -> ";
        }
        cycles.push_back(text + next);
      } else if (state[next] == 0) {
        visit(next);
      }
    }
    path.pop_back();
    state[m] = 2;
  };
  for (const auto& [module, targets] : edges)
    if (state[module] == 0) visit(module);
  return cycles;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += "  " + l + "\n";
  return out;
}

const std::regex kQuoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
const std::regex kAngled(R"(^\s*#\s*include\s*<([^>]+)>)");

// The program's sources with the includes of one form (kQuoted, kAngled).
IncludeMap ReadTree(const std::regex& form) {
  IncludeMap files;
  const fs::path root = KVARDELO_SOURCE_DIR;
  for (const auto& [folder, rank] : kFolderRank) {
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string name =
          fs::relative(entry.path(), root).generic_string();
      std::vector<Include>& includes = files[name];
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (std::regex_search(line, m, form))
          includes.push_back({m[1].str(), number});
      }
    }
  }
  return files;
}

}  // namespace

TEST(LayoutTest, ModulesAboveThePlatformIncludeNoHostHeaders) {
  const std::regex host_header(
      R"(^(unistd\.h|fcntl\.h|dirent\.h|termios\.h|poll\.h|signal\.h|)"
      R"(sys/.*|linux/.*|curses\.h|ncurses\.h|ncursesw/.*|pthread\.h|)"
      R"(sodium\.h|sodium/.*|toml\+\+/.*|pulse/.*))");
  int files = 0;
  for (const auto& [file, includes] : ReadTree(kAngled)) {
    // The platform layer, and the host entry above it, may.
    if (FolderOf(file) == "platform" || fs::path(file).filename() == "main.cpp") continue;
    ++files;
    for (const Include& inc : includes)
      EXPECT_FALSE(std::regex_match(inc.header, host_header))
          << file << ":" << inc.line << " includes <" << inc.header << ">";
  }
  EXPECT_GT(files, 0) << "no module sources found under "
                      << KVARDELO_SOURCE_DIR;
}

TEST(LayoutTest, CheckFindsUpwardIncludesAndCycles) {
  const struct {
    const char* what;
    IncludeMap files;
    size_t upward, cycles;
  } kCases[] = {
      {"downward only",
       {{"app/a.cpp", {{"bootguard/b.h", 1}, {"ui/u.h", 2}}},
        {"bootguard/b.cpp", {{"bootguard/b.h", 1}, {"util/t.h", 2}}},
        {"ui/u.h", {{"util/t.h", 1}, {"platform/p.h", 2}}}},
       0, 0},
      {"util includes ui", {{"util/files.cpp", {{"ui/boxes.h", 5}}}}, 1, 0},
      {"guard includes app", {{"cmosguard/c.cpp", {{"app/s.h", 3}}}}, 1, 0},
      {"guard includes another guard",
       {{"bootguard/b.cpp", {{"cmosguard/c.h", 3}}}}, 1, 0},
      {"platform includes ui", {{"platform/p.cpp", {{"ui/w.h", 3}}}}, 1, 0},
      {"include of the tests", {{"ui/w.cpp", {{"tests/x.h", 3}}}}, 1, 0},
      {"two files include each other",
       {{"bootguard/alarm.cpp", {{"bootguard/master_boot.h", 3}}},
        {"bootguard/master_boot.cpp", {{"bootguard/alarm.h", 3}}}},
       0, 1},
      {"a cycle through three files",
       {{"checksums/run.cpp", {{"checksums/database.h", 1}}},
        {"checksums/database.cpp", {{"checksums/mismatch.h", 1}}},
        {"checksums/mismatch.cpp", {{"checksums/run.h", 1}}}},
       0, 1},
      {"a header and its source are one module",
       {{"ui/boxes.cpp", {{"ui/boxes.h", 1}}}, {"ui/boxes.h", {}}}, 0, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(UpwardIncludes(c.files).size(), c.upward) << c.what;
    EXPECT_EQ(IncludeCycles(c.files).size(), c.cycles) << c.what;
  }
}

TEST(LayoutTest, FoldersIncludeOnlyLowerOnesAndFilesFormNoCycle) {
  const IncludeMap files = ReadTree(kQuoted);
  ASSERT_GT(files.count("util/files.cpp"), 0u) << KVARDELO_SOURCE_DIR;
  const std::vector<std::string> upward = UpwardIncludes(files);
  EXPECT_TRUE(upward.empty()) << Joined(upward);
  const std::vector<std::string> cycles = IncludeCycles(files);
  EXPECT_TRUE(cycles.empty()) << Joined(cycles);
}
