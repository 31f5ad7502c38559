// DOS services: files, directories, searches, attributes, the pending I/O
// result, environment, arguments, date and time, program end.
//
// Every file operation takes an Io argument. Io::Check is the automatic
// failure stop: a failure ends the program at once with the runtime-error
// report (console line "Runtime error N", a stderr line, exit code N).
// Io::Fetch leaves the failure pending instead; the caller fetches it with
// IoResult(). While a result is pending, further Io::Fetch operations do
// nothing and an Io::Check operation ends the program with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/dos_error.h"

enum class Io { Check, Fetch };

// File attribute bits.
constexpr uint8_t kAttrReadOnly = 0x01;
constexpr uint8_t kAttrHidden = 0x02;
constexpr uint8_t kAttrSystem = 0x04;
constexpr uint8_t kAttrVolume = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;
constexpr uint8_t kAttrArchive = 0x20;
constexpr uint8_t kAttrAny = 0x3F;

// A file variable: a name bound by Assign, then opened as a record file
// (Reset/Rewrite with a record size) or as a text file.
struct DosFile {
  std::string name;  // the DOS name as assigned
  int handle = -1;   // the open file in the layer's table
  bool is_open = false;
  bool is_text = false;
  bool program_file = false;  // bound to the program's own executable
  uint16_t record_size = 128;
};

// File mode used by Reset: 0 read-only, 2 read/write.
void SetFileMode(uint8_t mode);
uint8_t FileMode();

void Assign(DosFile& f, std::string_view name);
// Binds f to the running program's own executable file.
void AssignProgramFile(DosFile& f);

// Record files. Counts and positions are in records.
void Reset(DosFile& f, uint16_t record_size, Io io = Io::Check);
void Rewrite(DosFile& f, uint16_t record_size, Io io = Io::Check);
void Close(DosFile& f, Io io = Io::Check);
void Seek(DosFile& f, int32_t record, Io io = Io::Check);
int32_t FilePos(DosFile& f, Io io = Io::Check);
int32_t FileSize(DosFile& f, Io io = Io::Check);
bool Eof(DosFile& f, Io io = Io::Check);
// Reads up to count records and reports how many arrived; a short read is
// no failure.
void BlockRead(DosFile& f, void* buffer, uint16_t count, uint16_t* delivered,
               Io io = Io::Check);
void BlockWrite(DosFile& f, const void* buffer, uint16_t count,
                Io io = Io::Check);
// One record. A read at the end fails with 100 and leaves the buffer as it
// was.
void ReadRecord(DosFile& f, void* record, Io io = Io::Check);
void WriteRecord(DosFile& f, const void* record, Io io = Io::Check);

// Text files, lines ending CR LF.
void ResetText(DosFile& f, Io io = Io::Check);    // open for reading
void RewriteText(DosFile& f, Io io = Io::Check);  // create anew for writing
void AppendText(DosFile& f, Io io = Io::Check);   // open for appending
// A line read at the end gives an empty text.
std::string ReadTextLine(DosFile& f, Io io = Io::Check);
void WriteText(DosFile& f, std::string_view text, Io io = Io::Check);
void WriteTextLine(DosFile& f, std::string_view text, Io io = Io::Check);

// Closed, named files.
void Erase(DosFile& f, Io io = Io::Check);
void SetFAttr(DosFile& f, uint8_t attr, Io io = Io::Check);
uint8_t GetFAttr(DosFile& f, Io io = Io::Check);
// Gives the closed file f the name new_name on the same drive (17 for
// another drive; 2 missing, 3 path, 5 when new_name exists or is a folder,
// 150 write protected). Afterwards f.name is new_name.
void Rename(DosFile& f, std::string_view new_name, Io io = Io::Check);

// Folders.
void MkDir(std::string_view path, Io io = Io::Check);
void RmDir(std::string_view path, Io io = Io::Check);

// Fetches the pending I/O result (0 = success) and clears it.
int16_t IoResult();

// Current directory in full form with drive letter, such as C:\UTIL.
// drive 0 = current drive, 1 = A:, 3 = C:.
std::string GetDir(uint8_t drive);
// Changes directory; a path with a drive letter also selects that drive.
void ChDir(std::string_view path, Io io = Io::Check);

// Directory search. Each SearchRec keeps its own state, so nested searches
// do not disturb each other.
namespace dos {
class Listing;
}
// The attribute byte or size of a found entry, read from its drive when it
// is first looked at: a search costs no host call that its caller does not
// need. A test that the kind of entry decides (a file never has the folder
// or volume bit) is answered without a read.
template <typename T>
class FoundValue {
 public:
  FoundValue() = default;
  FoundValue(T value) : value_(value) {}  // NOLINT: a known value
  operator T() const {
    if (listing_) Fetch();
    return value_;
  }
  // Later reads ask entry `index` of the listing.
  void Bind(const std::shared_ptr<dos::Listing>& listing, size_t index, bool is_dir);
  friend bool operator==(const FoundValue& a, int value) {
    if (a.listing_ && std::is_same_v<T, uint8_t>) {
      // A folder has the folder bit and never the volume bit; a file has
      // neither.
      const int fixed = a.is_dir_ ? 0x10 : 0;
      if ((value & 0x18) != fixed) return false;
    }
    return static_cast<int>(static_cast<T>(a)) == value;
  }

 private:
  void Fetch() const;
  mutable std::shared_ptr<dos::Listing> listing_;
  size_t index_ = 0;
  bool is_dir_ = false;
  mutable T value_{};
};

struct SearchRec {
  std::string name;  // 8.3 DOS name, upper case
  FoundValue<uint8_t> attr;
  FoundValue<int32_t> size;
  // Search state, owned by the file layer.
  int handle = -1;
};
// Returns the DOS error: 0 while an entry was found, else 2, 3 or 18 (15 for
// an invalid drive, 152 for a drive without medium).
int FindFirst(std::string_view pattern, uint8_t attr_mask, SearchRec& rec);
int FindNext(SearchRec& rec);
// Ends a search early and frees its state (FindNext frees it at the end).
void FindClose(SearchRec& rec);

// Full path of a DOS path: drive and directories from the current directory
// where they are missing.
std::string FExpand(std::string_view path);

// Environment lookup; the name is matched without regard to case. Empty
// text when the variable is not set.
std::string GetEnv(std::string_view name);

// Program arguments as typed. ParamStr(0) is the program's own file.
int ParamCount();
std::string ParamStr(int index);

// Date and time of the machine clock. weekday: 0 = Sunday ... 6.
void GetDate(uint16_t& year, uint16_t& month, uint16_t& day,
             uint16_t& weekday);
void GetTime(uint16_t& hour, uint16_t& minute, uint16_t& second,
             uint16_t& hundredths);
// An impossible value is refused silently and changes nothing.
void SetDate(uint16_t year, uint16_t month, uint16_t day);
void SetTime(uint16_t hour, uint16_t minute, uint16_t second,
             uint16_t hundredths);

// A block of memory, or the program ends with runtime error 203.
uint8_t* GetMem(uint32_t size);
void FreeMem(uint8_t* block);

// Program end: closes the files and ends the process with the exit code.
[[noreturn]] void Halt(int exit_code);
