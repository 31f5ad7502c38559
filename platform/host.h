// The host side of the emulated PC: host options, the machine folder, and
// the start-up and shut-down of the platform's parts. Only main, the
// platform itself and the tests use this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// ---- host options --------------------------------------------------------

enum class ConsoleKind { Terminal, Headless };
enum class ClockKind { Real, Virtual };

struct HostOptions {
  std::optional<std::filesystem::path> machine_dir;  // --machine
  std::optional<std::filesystem::path> init_machine; // --init-machine
  bool image_drives = false;                          // --image-drives
  bool demo_programs = false;                         // --demo-programs
  std::optional<ConsoleKind> console;                 // --console
  std::optional<std::string> keys_file;               // --keys ("-" = stdin)
  std::optional<std::string> keys_text;               // tests: script text
  std::optional<std::filesystem::path> screen_file;   // --screen
  std::optional<std::filesystem::path> screens_dir;   // --screens
  std::optional<std::filesystem::path> events_file;   // --events ("-" = stdout)
  std::optional<ClockKind> clock;                     // --clock
  std::optional<std::string> clock_start;             // --clock-start
  std::string sound = "none";                         // --sound
  std::optional<char> boot_drive;                     // --boot: 'A' or 'C'
  bool set_password = false;                          // --set-password
  bool help = false;                                  // --help
  bool version = false;                               // --version
  std::vector<std::string> dos_args;                  // DOS arguments
  // The command line as given, the program's name first and --boot left
  // out: the repair hint repeats it.
  std::vector<std::string> command_words;
};

// Parses the command line. On a usage error returns false with a message
// (without the "kvardelo: " prefix).
bool ParseHostOptions(int argc, char** argv, HostOptions& options,
                      std::string& error);

// ---- the machine folder --------------------------------------------------

struct MachineConfig;
// --boot: COMSPEC names the drive started from, the rest of [env] as it
// stands. False with a message when that drive holds no medium.
bool ApplyBootDrive(const HostOptions& options, MachineConfig& config,
                    std::string& error);

struct DriveConfig {
  char letter = 'C';
  std::filesystem::path host_path;  // absolute
  bool inserted = true;
  bool write_protected = false;
  // A drive in an image: the image (absolute; empty for a folder drive)
  // and its partition, 1-4, or 0 for an image that is one file system.
  std::filesystem::path image{};
  int partition = 0;
  std::string format{};  // the image's `format`; empty when not given
};

struct MachineConfig {
  std::filesystem::path dir;  // absolute machine folder
  std::filesystem::path disk_image;
  std::string disk_format;  // [disk] format; empty when not given
  // 0 for both: machine.toml sets none and the disk gives none (no VHD
  // footer, nothing kept in state.toml): the BIOS takes it from the
  // partition table at start.
  int heads = 16;
  int sectors = 63;
  bool disk_write_protected = false;
  std::filesystem::path cmos_image;
  std::map<char, DriveConfig> drives;  // by upper-case letter
  std::string cwd = "C:\\";
  std::vector<std::pair<std::string, std::string>> env;  // in file order
  std::string password_hash;  // empty: the shipped password
};

struct MachineState {
  int64_t clock_offset_ms = 0;
  uint16_t warm_start = 0;
  // The disk's geometry as the machine's first run worked it out from the
  // partition table; 0 for both while none is kept.
  int heads = 0;
  int sectors = 0;
};

// Reads machine.toml and state.toml and checks the images. On failure
// returns false with a one-line message; nothing is written.
bool LoadMachine(const std::filesystem::path& dir, MachineConfig& config,
                 MachineState& state, std::string& error);
bool SaveMachineState(const MachineConfig& config, const MachineState& state);

// Creates a fresh demo machine in dir (missing or empty). With image_drives
// its C: is the disk image's FAT partition and its A: a diskette image.
bool InitMachine(const std::filesystem::path& dir, std::string& error,
                 bool image_drives = false);

// The default machine folder: $KVARDELO_MACHINE, else
// $XDG_DATA_HOME/kvardelo/machine, else ~/.local/share/kvardelo/machine.
std::filesystem::path DefaultMachineDir();

// Stores the hash of a new restore password in machine.toml.
bool StorePasswordHash(const std::filesystem::path& dir,
                       const std::string& password, std::string& error);

// ---- start-up of the platform's parts (called by main, or by tests) ------

// The machine: disk and CMOS images, warm-start word, clock offset, the
// password hash. Must come first.
bool StartBios(const MachineConfig& config, MachineState& state,
               std::string& error);

// The clock. start_ms: machine time at start in milliseconds since
// 1970-01-01 00:00:00 of the machine's local calendar.
void StartClock(ClockKind kind, int64_t start_ms);
// Milliseconds since 1970 of the host's local calendar, now.
int64_t HostLocalNowMs();
// Machine time since start, in milliseconds (the events' t).
int64_t MachineElapsedMs();
// Machine wall clock, milliseconds since 1970 (local calendar).
int64_t MachineNowMs();
// Moves the clock on: virtual clock by ms, real clock by sleeping.
void AdvanceClock(int64_t ms);
// A reading of the time: the virtual clock moves on by 1 ms.
void TickClock();
// Sets the machine wall clock; the clock offset changes by the same amount.
void SetMachineNowMs(int64_t ms);
int64_t ClockOffsetMs();
ClockKind CurrentClockKind();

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

// The console with its backend, keys, screen dumps and sound.
bool StartConsole(const HostOptions& options, ConsoleKind kind,
                  std::string& error);
// Called once at the end of the run: the last screen to --screen, the
// final dump, stdout (headless), the terminal given back.
void FinishConsole();
// The halted machine's wait on a terminal: returns at the escape key, when
// the terminal goes away, or when a signal asks for the end. Headless it
// returns at once.
void ConsoleWaitHalted();

// Events as JSON Lines, to file, or to standard output for "-" (headless
// only: the run's console kind is set before).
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

// The program's end. Wherever the program ends (its last step, a halt, a
// runtime error, a host error, the escape key, a signal), the end is
// thrown as a ProgramEnd and caught only in main (and by in-process
// tests), which hands it to FinishProgram. Nothing on the way does more
// than unwind.
struct ProgramEnd {
  enum Kind {
    kOrderly,    // every finishing step, in order
    kHalted,     // the machine halted: on a terminal it waits first
    kHostError,  // the host failed the run: only the closing line
  };
  int code;
  Kind kind = kOrderly;
};
[[noreturn]] void EndProgram(int exit_code);
// The finishing steps, in order: the console (last screen, dumps, the
// terminal given back), the files closed, the exit event, the events
// closed, the state saved, the device failures said, the closing host
// line. Returns the exit code: the end's, or that of a failure on the way.
int FinishProgram(const ProgramEnd& end);


// Host error: one "kvardelo: " line on stderr, exit 64, nothing of the
// machine finished.
[[noreturn]] void HostError(const std::string& message);

// The runtime-error report of an unchecked failure.
[[noreturn]] void RuntimeError(int code, const std::string& operation,
                               const std::string& dos_path,
                               const std::string& host_path);
