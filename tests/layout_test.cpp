// The layering of the program's folders: the modules above the platform
// layer include no POSIX, Linux or terminal header; no folder includes a
// higher one (platform, util, ui, the guards, app, from the bottom up, the
// three guards side by side); no file includes, through others, one that
// includes it back; and no variable lives for the whole program unless it
// is a constant, but for the binding of the running PC and what belongs to
// the process in the platform: the state of a run has one owner and is
// passed down. Inside the platform, the rooms stand in layers too.
#include <gtest/gtest.h>

#include <algorithm>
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

// The rooms of the platform from the ground up. A folder is a room
// ("platform/dos/"); a file at the platform's top stands for the room of
// its name (dos.h opens platform/dos/) or is one of its own.
const std::map<std::string, int> kPlatformRoomRank = {
    {"platform/pc", 0},      {"platform/machine_config", 0}, {"platform/dos_error", 0},
    {"platform/run", 1},     {"platform/sound", 2},          {"platform/bios", 3},
    {"platform/console", 4}, {"platform/dos", 5},            {"platform/machine", 6},
    {"platform/finish", 7},
};

std::string PlatformRoomOf(const std::string& path) {
  const size_t slash = path.find('/', std::string("platform/").size());
  return slash != std::string::npos ? path.substr(0, slash) : ModuleOf(path);
}

// Every include between the platform's rooms that is not of a lower room.
std::vector<std::string> UpwardRoomIncludes(const IncludeMap& files) {
  std::vector<std::string> faults;
  for (const auto& [file, includes] : files) {
    if (FolderOf(file) != "platform") continue;
    const std::string own = PlatformRoomOf(file);
    for (const Include& inc : includes) {
      if (FolderOf(inc.header) != "platform") continue;
      const std::string target = PlatformRoomOf(inc.header);
      if (target == own) continue;
      const auto own_rank = kPlatformRoomRank.find(own);
      const auto rank = kPlatformRoomRank.find(target);
      const std::string where =
          file + ":" + std::to_string(inc.line) + " includes " + inc.header;
      if (own_rank == kPlatformRoomRank.end() || rank == kPlatformRoomRank.end())
        faults.push_back(where + " (a room not in the list)");
      else if (rank->second >= own_rank->second)
        faults.push_back(where + " (not a lower room)");
    }
  }
  return faults;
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

// The text of a source with comments, string and character literals and
// preprocessor lines blanked out, line ends kept, so that only code is left
// to look at.
std::string CodeOnly(const std::string& text) {
  std::string out(text);
  enum { kCode, kLine, kBlock, kString, kChar } state = kCode;
  bool line_start = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '\n') {
      if (state == kLine) state = kCode;
      line_start = true;
      continue;
    }
    switch (state) {
      case kCode:
        if (line_start && c == '#') {
          state = kLine;  // a preprocessor line
        } else if (c == '/' && next == '/') {
          state = kLine;
        } else if (c == '/' && next == '*') {
          state = kBlock;
          out[++i] = ' ';
        } else if (c == '"') {
          state = kString;
          continue;
        } else if (c == '\'') {
          state = kChar;
          continue;
        } else {
          if (c != ' ' && c != '\t') line_start = false;
          continue;
        }
        break;
      case kLine:
        break;
      case kBlock:
        if (c == '*' && next == '/') {
          state = kCode;
          out[i] = ' ';
          out[++i] = ' ';
          continue;
        }
        break;
      case kString:
      case kChar:
        if (c == '\\') {
          out[i] = ' ';
          if (i + 1 < text.size() && text[i + 1] != '\n') out[++i] = ' ';
          continue;
        }
        if (c == (state == kString ? '"' : '\'')) {
          state = kCode;
          continue;
        }
        break;
    }
    out[i] = ' ';
  }
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  static const std::regex kWord(R"([A-Za-z_][A-Za-z_0-9]*)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kWord);
       it != std::sregex_iterator(); ++it)
    words.push_back(it->str());
  return words;
}

bool HasWord(const std::vector<std::string>& words, const char* word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Whether a declaration at namespace scope defines or declares a variable
// that can change: neither a constant nor a function, type or alias.
bool IsMutableVariable(const std::string& declaration) {
  const std::vector<std::string> words = Words(declaration);
  if (words.empty()) return false;
  static const std::set<std::string> kNoVariable = {
      "using",  "typedef", "namespace", "template", "static_assert",
      "struct", "class",   "enum",      "union",    "friend"};
  if (kNoVariable.count(words[0])) return false;
  if (HasWord(words, "constexpr") || HasWord(words, "const") ||
      HasWord(words, "operator"))
    return false;
  // A function: its parameter list comes before any initialiser.
  const std::string head = declaration.substr(0, declaration.find('='));
  return head.find('(') == std::string::npos;
}

// Whether a member declaration of a struct or class is a static data
// member that can change.
bool IsMutableStaticMember(const std::string& declaration) {
  std::string text = declaration;
  static const std::regex kAccess(R"(\b(public|private|protected)\s*:)");
  text = std::regex_replace(text, kAccess, " ");
  const std::vector<std::string> words = Words(text);
  if (!HasWord(words, "static") && !HasWord(words, "thread_local"))
    return false;
  return IsMutableVariable(std::regex_replace(
      text, std::regex(R"(\b(static|inline|thread_local)\b)"), " "));
}

// The name a declaration declares: the last word before its initialiser,
// array bounds or parameters.
std::string DeclaredName(const std::string& declaration) {
  const std::vector<std::string> words =
      Words(declaration.substr(0, declaration.find_first_of("={[(")));
  return words.empty() ? std::string() : words.back();
}

// A variable that lives for the whole program and can change.
struct Global {
  int line = 0;
  std::string what;  // "program-wide variable", "static local variable", ...
  std::string name;
};

// Every variable of a source that lives for the whole program and is not
// a constant: at namespace scope (extern declarations too), a static data
// member, or a static local of a function.
std::vector<Global> FindMutableGlobals(const std::string& text) {
  const std::string code = CodeOnly(text);
  enum class Scope { kNamespace, kType, kFunction };
  std::vector<Scope> scopes = {Scope::kNamespace};
  std::vector<Global> faults;
  std::string statement;
  int statement_line = 0;
  int line = 1;
  int initializer_depth = 0;  // braces of an initialiser being read
  static const std::regex kTemplateHead(R"(^\s*template\s*<[^{;]*?>\s*)");
  static const std::regex kStaticLocal(
      R"(\b(static|thread_local)\b(?!\s+(const|constexpr)\b))");
  auto fault = [&](int at, const std::string& what) {
    faults.push_back({at, what, DeclaredName(statement)});
  };
  auto finish_statement = [&]() {
    const Scope scope = scopes.back();
    if (scope == Scope::kNamespace && IsMutableVariable(statement))
      fault(statement_line, "program-wide variable");
    if (scope == Scope::kType && IsMutableStaticMember(statement))
      fault(statement_line, "static data member");
    statement.clear();
  };
  for (const char c : code) {
    const Scope scope = scopes.back();
    if (scope == Scope::kFunction) {
      // Only the static locals count here, found by their keyword line by
      // line.
      if (c == '\n' || c == '}') {
        if (std::regex_search(statement, kStaticLocal))
          fault(line, "static local variable");
        statement.clear();
      }
      if (c == '\n') ++line;
      if (c == '{') scopes.push_back(Scope::kFunction);
      if (c == '}') scopes.pop_back();
      if (c != '\n' && c != '{' && c != '}') statement += c;
      continue;
    }
    if (c == '\n') ++line;
    if (initializer_depth > 0) {
      statement += c;
      if (c == '{') ++initializer_depth;
      if (c == '}') --initializer_depth;
      continue;
    }
    if (c == ';') {
      finish_statement();
      continue;
    }
    if (c == '}') {
      statement.clear();
      if (scopes.size() > 1) scopes.pop_back();
      continue;
    }
    if (c == '{') {
      const std::string head = std::regex_replace(statement, kTemplateHead, "");
      const std::vector<std::string> words = Words(head);
      const std::string first = words.empty() ? "" : words[0];
      if (first == "namespace" || (first == "extern" && words.size() == 1)) {
        scopes.push_back(Scope::kNamespace);
        statement.clear();
      } else if (head.find('=') == std::string::npos &&
                 (first == "struct" || first == "class" || first == "union" ||
                  first == "enum")) {
        scopes.push_back(Scope::kType);
        statement.clear();
      } else if (head.find('=') == std::string::npos &&
                 head.find('(') != std::string::npos) {
        scopes.push_back(Scope::kFunction);
        statement.clear();
      } else {
        statement += c;  // an initialiser: int x{1}, T t = {...}
        initializer_depth = 1;
      }
      continue;
    }
    if (statement.find_first_not_of(" \t\n") == std::string::npos && c != ' ' &&
        c != '\t' && c != '\n')
      statement_line = line;
    statement += c;
  }
  return faults;
}

// The same, each given with its file and line.
std::vector<std::string> MutableGlobals(const std::string& file,
                                        const std::string& text) {
  std::vector<std::string> found;
  for (const Global& g : FindMutableGlobals(text))
    found.push_back(file + ":" + std::to_string(g.line) + " " + g.what);
  return found;
}

// What may stay program-wide in the platform, and why. The state of a run
// belongs to its PC; these belong to the process.
struct Allowed {
  const char* file;
  const char* name;
  const char* why;
};
constexpr Allowed kProgramWide[] = {
    {"platform/pc.cpp", "bound_pc",
     "the binding through which the system's procedures reach the running PC"},
    {"platform/pc.h", "bound_pc", "the same binding declared, so that reaching the PC is one load"},
    {"platform/bios/qemu_image.cpp", "api",
     "libnbd's functions, looked up once by dlopen and never changed after"},
    {"platform/bios/qemu_image.cpp", "failure", "why that one load failed, set with it"},
    {"platform/bios/qemu_image.cpp", "loaded", "whether that one load worked"},
    {"platform/sound/speaker.cpp", "api",
     "libpulse-simple's functions, looked up once by dlopen and never changed after"},
    {"platform/sound/speaker.cpp", "loaded", "whether that one load worked"},
    {"platform/dos/host_files.cpp", "at_works",
     "whether the host kernel has getxattrat: a fact of the host, learnt at the first "
     "call and never set back"},
};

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

TEST(LayoutTest, CheckFindsIncludesUpThePlatformsRooms) {
  const struct {
    const char* what;
    IncludeMap files;
    size_t upward;
  } kCases[] = {
      {"down, within a room, and a top file with its room",
       {{"platform/dos/runtime_error.cpp",
         {{"platform/console/console.h", 1}, {"platform/dos.h", 2}, {"platform/run/end.h", 3}}},
        {"platform/dos/files.cpp", {{"platform/dos.h", 1}, {"platform/machine_config.h", 2}}}},
       0},
      {"the DOS layer includes the machine folder's code",
       {{"platform/dos/paths.cpp", {{"platform/machine/machine.h", 4}}}}, 1},
      {"the run's room includes the console",
       {{"platform/run/events.cpp", {{"platform/console/console.h", 2}}}}, 1},
      {"the console calls into the DOS layer it runs",
       {{"platform/console/headless.cpp", {{"platform/dos/dos_start.h", 12}}}}, 1},
      {"the BIOS's disk includes the DOS layer's code",
       {{"platform/bios/bios.cpp", {{"platform/dos/fat_volume.h", 20}}}}, 1},
      {"the image store reports in the DOS codes at the ground",
       {{"platform/bios/block_cache.cpp", {{"platform/dos_error.h", 10}}}}, 0},
      {"a room not in the list", {{"platform/net/socket.cpp", {{"platform/run/end.h", 1}}}}, 1},
      {"above the platform it does not count",
       {{"ui/windows.cpp", {{"platform/console/console.h", 1}}}}, 0},
  };
  for (const auto& c : kCases) EXPECT_EQ(UpwardRoomIncludes(c.files).size(), c.upward) << c.what;
}

TEST(LayoutTest, FoldersIncludeOnlyLowerOnesAndFilesFormNoCycle) {
  const IncludeMap files = ReadTree(kQuoted);
  ASSERT_GT(files.count("util/files.cpp"), 0u) << KVARDELO_SOURCE_DIR;
  const std::vector<std::string> upward = UpwardIncludes(files);
  EXPECT_TRUE(upward.empty()) << Joined(upward);
  const std::vector<std::string> cycles = IncludeCycles(files);
  EXPECT_TRUE(cycles.empty()) << Joined(cycles);
  const std::vector<std::string> rooms = UpwardRoomIncludes(files);
  EXPECT_TRUE(rooms.empty()) << Joined(rooms);
}

TEST(LayoutTest, CheckFindsMutableProgramWideVariables) {
  const struct {
    const char* what;
    const char* text;
    size_t found;
  } kCases[] = {
      {"a variable", "int count = 0;\n", 1},
      {"one in an unnamed namespace", "namespace {\nstd::string name;\n}\n", 1},
      {"an extern declaration", "extern DosFile ReportFile;\n", 1},
      {"an array with an initialiser", "char digits[6] = {'A', 'B'};\n", 1},
      {"a braced initialiser", "double Tempo{1.0};\n", 1},
      {"a lambda kept in a variable", "auto on_end = [](int) { return; };\n",
       1},
      {"a static local",
       "void f() {\n  if (x) {\n    static int calls = 0;\n  }\n}\n", 1},
      {"a static data member",
       "struct S {\n public:\n  static int count;\n};\n", 1},
      {"after a string with a brace", "const char* k = \"{\";\nint bad;\n", 1},
      {"constants",
       "constexpr int kX = 1;\nconst std::string kY = \"a\";\n"
       "inline constexpr uint8_t kMagic[2] = {1, 2};\n"
       "volatile const Stamp kStamp = {{1, 2}, 0};\n"
       "constexpr Note kTune[] = {{4, 8, 5}, {4, 10, 4}};\n",
       0},
      {"functions and types",
       "void f();\nint g(int a,\n      int b);\n"
       "inline uint8_t Status(const Disk& d) { return d.regs.function; }\n"
       "struct S {\n  int x = 0;\n  static constexpr int k = 2;\n"
       "  void Set(int v) { x = v; }\n};\n"
       "template <typename T>\nT Twice(T v) { return v + v; }\n"
       "enum class Io { Check, Fetch };\nusing Sector = std::array<uint8_t, "
       "512>;\n"
       "struct DosFile;\nnamespace fs = std::filesystem;\n",
       0},
      {"locals and a static constant",
       "void f() {\n  static const int k = 1;\n  int local = 2;\n"
       "  auto g = [&]() { return static_cast<int>(local); };\n}\n",
       0},
      {"comments and preprocessor lines",
       "// int not_code = 0;\n/* int neither; */\n#define X int y;\n", 0},
  };
  for (const auto& c : kCases) {
    const std::vector<std::string> found = MutableGlobals("x.cpp", c.text);
    EXPECT_EQ(found.size(), c.found) << c.what << "\n" << Joined(found);
  }
  EXPECT_EQ(MutableGlobals(
                "x.cpp", "int a;\n\nint b;\nvoid f() {\n  static int c;\n}\n"),
            (std::vector<std::string>{"x.cpp:1 program-wide variable",
                                      "x.cpp:3 program-wide variable",
                                      "x.cpp:5 static local variable"}));
  // The names that the list of what may stay goes by.
  const struct {
    const char* text;
    const char* name;
  } kNames[] = {
      {"std::atomic<Pc*> bound_pc{nullptr};\n", "bound_pc"},
      {"int end_pipe[2] = {-1, -1};\n", "end_pipe"},
      {"namespace {\nstd::vector<Lock> held_locks;\n}\n", "held_locks"},
      {"const Api* Load() {\n  static bool loaded = [] {\n    return true;\n  }();\n}\n",
       "loaded"},
      {"struct S {\n  static int count;\n};\n", "count"},
  };
  for (const auto& c : kNames) {
    const std::vector<Global> found = FindMutableGlobals(c.text);
    ASSERT_EQ(found.size(), 1u) << c.text;
    EXPECT_EQ(found[0].name, c.name) << c.text;
  }
}

// Above the platform nothing, and in it only the binding of the running PC
// and what belongs to the process rather than a run (kProgramWide).
TEST(LayoutTest, NoMutableProgramWideVariableButThePcBinding) {
  const fs::path root = KVARDELO_SOURCE_DIR;
  std::vector<std::string> found;
  std::set<std::pair<std::string, std::string>> allowed_seen;
  int files = 0, platform_files = 0;
  for (const auto& [file, includes] : ReadTree(kQuoted)) {
    ++files;
    if (FolderOf(file) == "platform") ++platform_files;
    for (const Global& g : FindMutableGlobals(th::ReadFile(root / file))) {
      const bool allowed = std::any_of(
          std::begin(kProgramWide), std::end(kProgramWide),
          [&](const Allowed& a) { return file == a.file && g.name == a.name; });
      if (allowed) allowed_seen.insert({file, g.name});
      else found.push_back(file + ":" + std::to_string(g.line) + " " + g.what + " " + g.name);
    }
  }
  EXPECT_GT(files, platform_files) << KVARDELO_SOURCE_DIR;
  EXPECT_GT(platform_files, 0) << KVARDELO_SOURCE_DIR;
  EXPECT_TRUE(found.empty()) << Joined(found);
  // The list holds nothing that is gone: each entry still names a variable.
  for (const Allowed& a : kProgramWide)
    EXPECT_TRUE(allowed_seen.count({a.file, a.name})) << a.file << " " << a.name
                                                      << " is listed but not found";
}
