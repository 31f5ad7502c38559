// Temporary bodies so that the program links while the file layer is built.
#include "platform/dos.h"
#include "platform/host.h"

namespace {
uint8_t file_mode = 2;
int16_t pending = 0;
void Fail(Io io, const char* op, const std::string& name) {
  if (io == Io::Check) RuntimeError(dos_error::kFileNotFound, op, name, "");
  if (pending == 0) pending = dos_error::kFileNotFound;
}
}  // namespace

void SetFileMode(uint8_t mode) { file_mode = mode; }
uint8_t FileMode() { return file_mode; }
void Assign(DosFile& f, std::string_view name) { f.name = std::string(name); }
void AssignProgramFile(DosFile& f) { f.program_file = true; }
void Reset(DosFile& f, uint16_t, Io io) { Fail(io, "Reset", f.name); }
void Rewrite(DosFile& f, uint16_t, Io io) { Fail(io, "Rewrite", f.name); }
void Close(DosFile& f, Io io) { Fail(io, "Close", f.name); }
void Seek(DosFile& f, int32_t, Io io) { Fail(io, "Seek", f.name); }
int32_t FilePos(DosFile& f, Io io) { Fail(io, "FilePos", f.name); return 0; }
int32_t FileSize(DosFile& f, Io io) { Fail(io, "FileSize", f.name); return 0; }
bool Eof(DosFile& f, Io io) { Fail(io, "Eof", f.name); return true; }
void BlockRead(DosFile& f, void*, uint16_t, uint16_t* d, Io io) {
  if (d) *d = 0;
  Fail(io, "BlockRead", f.name);
}
void BlockWrite(DosFile& f, const void*, uint16_t, Io io) { Fail(io, "BlockWrite", f.name); }
void ReadRecord(DosFile& f, void*, Io io) { Fail(io, "Read", f.name); }
void WriteRecord(DosFile& f, const void*, Io io) { Fail(io, "Write", f.name); }
void ResetText(DosFile& f, Io io) { Fail(io, "Reset", f.name); }
void RewriteText(DosFile& f, Io io) { Fail(io, "Rewrite", f.name); }
void AppendText(DosFile& f, Io io) { Fail(io, "Append", f.name); }
std::string ReadTextLine(DosFile& f, Io io) { Fail(io, "ReadLn", f.name); return {}; }
void WriteText(DosFile& f, std::string_view, Io io) { Fail(io, "Write", f.name); }
void WriteTextLine(DosFile& f, std::string_view, Io io) { Fail(io, "WriteLn", f.name); }
void Erase(DosFile& f, Io io) { Fail(io, "Erase", f.name); }
void SetFAttr(DosFile& f, uint8_t, Io io) { Fail(io, "SetFAttr", f.name); }
uint8_t GetFAttr(DosFile& f, Io io) { Fail(io, "GetFAttr", f.name); return 0; }
int16_t IoResult() { int16_t r = pending; pending = 0; return r; }
std::string GetDir(uint8_t) { return "C:\\"; }
void ChDir(std::string_view p, Io io) { Fail(io, "ChDir", std::string(p)); }
int FindFirst(std::string_view, uint8_t, SearchRec& rec) { rec.handle = -1; return 2; }
int FindNext(SearchRec&) { return 18; }
void FindClose(SearchRec& rec) { rec.handle = -1; }
std::string FExpand(std::string_view path) { return std::string(path); }
std::string GetEnv(std::string_view) { return {}; }
int ParamCount() { return 0; }
std::string ParamStr(int) { return {}; }
bool StartDos(const MachineConfig&, const std::vector<std::string>&, std::string&) { return true; }
void SetDriveInserted(char, bool) {}
void SetDriveWriteProtected(char, bool) {}
void CloseAllFiles() {}
