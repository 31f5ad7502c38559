// File variables: record files and text files on the drives, their names,
// attributes and erasing, and the program's own file.
//
// An open file is a slot of the layer's table holding the drive's open
// file, the position and, for a text file, its line buffer. Every record
// read and write goes to the drive at once; a text file is read in blocks
// and written when its buffer is full or the file is closed, as DOS text
// files are, and before every key wait, so that what the program wrote is
// on the host while it waits. Write protection and a medium taken out are
// checked at every operation, so that a diskette freed meanwhile takes
// writes again.
#include <cstring>

#include "platform/dos/dos_start.h"
#include "platform/dos/folder_drive.h"
#include "platform/dos/names.h"
#include "platform/dos/runtime.h"

namespace dos {
namespace {

using Slot = FileSlot;

constexpr size_t kTextBlock = 4096;

Slot* Lookup(FileTable& files, const DosFile& f) {
  std::vector<Slot>& slots = files.slots;
  if (!f.is_open || f.handle < 0 || static_cast<size_t>(f.handle) >= slots.size())
    return nullptr;
  Slot& s = slots[static_cast<size_t>(f.handle)];
  return s.used ? &s : nullptr;
}

void Report(DosRuntime& rt, Io io, Error code, const char* op, const Slot& s) {
  Fail(rt.io, io, code, op, s.DosText(), s.Where());
}

// s while code is 0; else nullptr, with code reported for s.
Slot* FailIf(DosRuntime& rt, Error code, Slot* s, Io io, const char* op) {
  if (code == 0) return s;
  Report(rt, io, code, op, *s);
  return nullptr;
}

// The open slot of f, its medium still there; nullptr while a result is
// pending or after a failure.
Slot* Use(DosRuntime& rt, DosFile& f, Io io, const char* op) {
  if (Blocked(rt.io, io)) return nullptr;
  Slot* s = Lookup(rt.files, f);
  if (!s) {
    Fail(rt.io, io, dos_error::kFileNotOpen, op, f.name, "");
    return nullptr;
  }
  const bool gone = s->drive && !s->drive->Inserted();
  return FailIf(rt, gone ? dos_error::kDriveNotReady : 0, s, io, op);
}

// The open record file f; for input, open for reading too.
Slot* UseRecords(DosRuntime& rt, DosFile& f, Io io, const char* op,
                 bool input = false) {
  Slot* s = Use(rt, f, io, op);
  const Error refused = !s                      ? 0
                        : s->text               ? dos_error::kFileNotOpen
                        : input && !s->can_read ? dos_error::kAccessDenied
                                                : 0;
  return FailIf(rt, refused, s, io, op);
}

// The open text file f, open for output or for input (else 105 or 104);
// for output, a failure held from an earlier write-out is reported now.
Slot* UseText(DosRuntime& rt, DosFile& f, Io io, const char* op, bool output) {
  Slot* s = Use(rt, f, io, op);
  const bool open = s && s->text && (output ? s->can_write : s->can_read);
  const Error refused = !s || open ? 0
                        : output    ? dos_error::kFileNotOpenForOutput
                                    : dos_error::kFileNotOpenForInput;
  s = FailIf(rt, refused, s, io, op);
  if (!s || !output || s->held == 0) return s;
  const Error held = s->held;
  s->held = 0;
  return FailIf(rt, held, s, io, op);
}

Error WriteRefusal(const Slot& s) {
  if (!s.can_write) return dos_error::kAccessDenied;
  if (s.drive && s.drive->WriteProtected()) return dos_error::kWriteProtected;
  return 0;
}

// s, unless it takes no writes now (the refusal reported).
Slot* Writable(DosRuntime& rt, Slot* s, Io io, const char* op) {
  return s ? FailIf(rt, WriteRefusal(*s), s, io, op) : nullptr;
}

// Writes out pending text; the bytes are gone either way.
Error FlushText(Slot& s) {
  if (s.buffer.empty()) return 0;
  Error e = WriteRefusal(s);
  size_t done = 0;
  if (e == 0) e = s.file->Write(s.pos, s.buffer.data(), s.buffer.size(), done);
  s.pos += static_cast<int64_t>(done);
  s.buffer.clear();
  return e;
}

// Closes the slot's file and frees the slot, whose names stay for a report
// and whose closed file stays for the drive to take up at the next open.
Error CloseSlot(Slot& s) {
  Error e = (s.text && s.can_write) ? FlushText(s) : 0;
  if (s.held != 0) e = s.held;
  s.held = 0;
  const Error closed = s.file->Close();
  if (e == 0 && s.can_write) e = closed;
  s.used = false;
  return e;
}

void Forget(DosFile& f) {
  f.is_open = false;
  f.handle = -1;
}

enum class Kind { Read, Write, ReadWrite, Create, Append };

// What a write-protected drive answers to a change of p's entry: 5 for a
// folder or a read-only file, else 150; a missing file to be created gets
// 150 too where its name could be made.
Error ProtectedAnswer(const DosPath& p, bool create) {
  EntryInfo info;
  const Error e = p.drive->Find(p.All(), info);
  if (e == 0)
    return (info.attr & (kAttrReadOnly | kAttrDirectory)) ? dos_error::kAccessDenied
                                                          : dos_error::kWriteProtected;
  if (e == dos_error::kFileNotFound && create)
    return IsPartOk(p.parts.back()) ? dos_error::kWriteProtected : dos_error::kPathNotFound;
  return e;
}

// Opens the file of p; a create first looks at the folder, then at the
// write protection.
Error OpenOnDrive(const DosPath& p, Kind kind, std::unique_ptr<OpenFile>& file) {
  Drive& d = *p.drive;
  if (kind != Kind::Create)
    return d.Open(p.All(), kind == Kind::Read ? OpenMode::Read : OpenMode::ReadWrite,
                  file);
  if (d.WriteProtected())
    return p.parts.empty() ? dos_error::kAccessDenied : ProtectedAnswer(p, true);
  return d.Create(p.All(), file);
}

// A free slot of the table, not yet marked used.
Slot& FreeSlot(FileTable& files, int& handle) {
  std::vector<Slot>& slots = files.slots;
  size_t i = 0;
  while (i < slots.size() && slots[i].used) ++i;
  if (i == slots.size()) slots.emplace_back();
  handle = static_cast<int>(i);
  return slots[i];
}

// Opens f's file in the given way (the program's own file only ever for
// reading); false after a failure was recorded.
bool OpenAs(DosRuntime& rt, DosFile& f, Io io, const char* op, Kind kind, bool text,
            uint16_t record_size) {
  if (Blocked(rt.io, io)) return false;
  // Opening an open file closes it first, as DOS programs expect.
  if (Slot* old = Lookup(rt.files, f)) CloseSlot(*old);
  Forget(f);
  int handle = 0;
  Slot& s = FreeSlot(rt.files, handle);
  DosPath& p = s.path;
  p.letter = 0;
  p.drive = nullptr;
  // The parts of the slot's last path stay where a path is split, which
  // then takes apart only where the two differ.
  if (record_size == 0 || f.program_file || f.name.empty()) p.parts.clear();
  std::unique_ptr<OpenFile> file = std::move(s.file);  // closed, for the drive to take up
  Error e = 0;
  if (record_size == 0) {
    e = dos_error::kAccessDenied;
  } else if (f.program_file) {
    e = (kind == Kind::Read || kind == Kind::ReadWrite) ? OpenHostFile(f.name, file)
                                                        : dos_error::kAccessDenied;
  } else if (f.name.empty()) {
    e = dos_error::kFileNotFound;
  } else {
    e = SplitPath(rt.drives, f.name, p);
    if (e == 0) e = OpenOnDrive(p, kind, file);
  }
  if (e != 0) {
    s.file = std::move(file);
    Fail(rt.io, io, e, op, f.program_file ? f.name : p.Text(), f.program_file ? f.name : p.Where());
    return false;
  }
  int64_t size = 0;
  if (kind == Kind::Append && (e = file->Size(size)) != 0) {
    Fail(rt.io, io, e, op, p.Text(), p.Where());
    file->Close();
    s.file = std::move(file);
    return false;
  }
  s.used = true;
  s.file = std::move(file);
  s.drive = f.program_file ? nullptr : p.drive;
  s.text = text;
  s.can_read = kind == Kind::Read || (!text && (kind == Kind::ReadWrite || kind == Kind::Create));
  s.can_write = kind != Kind::Read && !f.program_file;
  s.record_size = text ? 1 : record_size;
  s.pos = size;
  s.buffer.clear();
  s.taken = 0;
  s.held = 0;
  if (f.program_file) s.program_path = f.name;
  f.handle = handle;
  f.is_open = true;
  f.is_text = text;
  f.record_size = static_cast<uint16_t>(s.record_size);
  return true;
}

int32_t Records(int64_t bytes, uint32_t record_size) {
  const int64_t n = bytes / record_size;
  return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// Writes count records at the position. Only whole records count: a record
// written in part (the disk or the file size limit met) is cut back when
// it lies at the end of the file.
void WriteRecords(DosRuntime& rt, DosFile& f, const void* data, uint16_t count, Io io,
                  const char* op) {
  Slot* s = Writable(rt, UseRecords(rt, f, io, op), io, op);
  if (!s) return;
  size_t done = 0;
  const Error e =
      s->file->Write(s->pos, data, static_cast<size_t>(count) * s->record_size, done);
  const size_t whole = done - done % s->record_size;
  int64_t size = 0;
  if (whole != done && s->file->Size(size) == 0 &&
      size == s->pos + static_cast<int64_t>(done))
    s->file->Truncate(s->pos + static_cast<int64_t>(whole));
  s->pos += static_cast<int64_t>(whole);
  if (e != 0) Report(rt, io, e, op, *s);
}

// Text input: makes sure bytes are waiting in the buffer. False at the end
// or after a failure (code set).
bool FillText(Slot& s, Error& code) {
  if (s.taken < s.buffer.size()) return true;
  s.buffer.resize(kTextBlock);
  s.taken = 0;
  size_t got = 0;
  code = s.file->Read(s.pos, s.buffer.data(), kTextBlock, got);
  s.buffer.resize(got);
  s.pos += static_cast<int64_t>(got);
  return code == 0 && got > 0;
}

void PutText(DosRuntime& rt, DosFile& f, std::string_view text, bool line_end, Io io,
             const char* op) {
  Slot* s = Writable(rt, UseText(rt, f, io, op, true), io, op);
  if (!s) return;
  s->buffer.append(text);
  if (line_end) s->buffer.append("\r\n");
  if (s->buffer.size() >= kTextBlock)
    if (const Error e = FlushText(*s)) Report(rt, io, e, op, *s);
}

// Takes f's name apart for an operation on a closed file; false after a
// failure was recorded.
bool NameOf(DosRuntime& rt, DosFile& f, Io io, const char* op, DosPath& p) {
  Error e = f.program_file    ? dos_error::kAccessDenied
            : f.name.empty() ? dos_error::kFileNotFound
                             : SplitPath(rt.drives, f.name, p);
  if (e == 0 && p.parts.empty()) e = dos_error::kAccessDenied;  // the root is no file
  if (e != 0) Fail(rt.io, io, e, op, f.program_file ? f.name : p.Text(), p.Where());
  return e == 0;
}

// A change to an existing entry: looked at first, then refused on a
// write-protected drive.
Error Protected(const DosPath& p) {
  if (!p.drive->WriteProtected()) return 0;
  EntryInfo info;
  if (const Error e = p.drive->Find(p.All(), info)) return e;
  return dos_error::kWriteProtected;
}

void ChangeFolder(std::string_view path, Io io, const char* op, bool make) {
  DosRuntime& rt = Dos();
  if (Blocked(rt.io, io)) return;
  DosPath p;
  Error e = path.empty() ? dos_error::kPathNotFound : SplitPath(rt.drives, path, p);
  if (e == 0 && p.parts.empty()) e = dos_error::kAccessDenied;
  if (e == 0 && p.drive->WriteProtected()) {
    std::vector<std::string> names;
    e = p.drive->FindFolder(p.Folder(), names);
    if (e == 0) e = dos_error::kWriteProtected;
  }
  if (e == 0) e = make ? p.drive->MakeFolder(p.All()) : p.drive->RemoveFolder(p.All());
  if (e != 0) Fail(rt.io, io, e, op, p.Text(), p.Where());
}

}  // namespace

void CloseFiles(FileTable& files) {
  for (Slot& s : files.slots)
    if (s.used) CloseSlot(s);
}

bool FlushOpenFiles(FileTable& files, std::string& error) {
  for (Slot& s : files.slots) {
    if (!s.used || !s.can_write || !s.file) continue;
    // Pending text goes to the drive first, so that every line written so
    // far is on the host while the program waits; a DOS failure here is
    // kept for the file's next write or close.
    if (s.text) {
      const Error e = FlushText(s);
      if (e != 0 && s.held == 0) s.held = e;
    }
    if (!s.file->Flush(error)) return false;
  }
  return true;
}

}  // namespace dos

using namespace dos;

void CloseAllFiles() { CloseFiles(Dos().files); }

void SetFileMode(uint8_t mode) { Dos().files.mode = mode; }
uint8_t FileMode() { return Dos().files.mode; }

void Assign(DosFile& f, std::string_view name) {
  f.name.assign(name);
  f.program_file = false;
}

void AssignProgramFile(DosFile& f) {
  f.name = ParamStr(0);
  f.program_file = true;
}

void Reset(DosFile& f, uint16_t record_size, Io io) {
  DosRuntime& rt = Dos();
  const uint8_t mode = rt.files.mode & 3;
  const Kind kind = mode == 0 ? Kind::Read : mode == 1 ? Kind::Write : Kind::ReadWrite;
  OpenAs(rt, f, io, "Reset", kind, false, record_size);
}

void Rewrite(DosFile& f, uint16_t record_size, Io io) {
  OpenAs(Dos(), f, io, "Rewrite", Kind::Create, false, record_size);
}

void ResetText(DosFile& f, Io io) { OpenAs(Dos(), f, io, "Reset", Kind::Read, true, 1); }
void RewriteText(DosFile& f, Io io) {
  OpenAs(Dos(), f, io, "Rewrite", Kind::Create, true, 1);
}
void AppendText(DosFile& f, Io io) { OpenAs(Dos(), f, io, "Append", Kind::Append, true, 1); }

void Close(DosFile& f, Io io) {
  DosRuntime& rt = Dos();
  if (Blocked(rt.io, io)) return;
  Slot* s = Lookup(rt.files, f);
  if (!s) {
    Fail(rt.io, io, dos_error::kFileNotOpen, "Close", f.name, "");
    return;
  }
  const Error e = CloseSlot(*s);
  Forget(f);
  if (e != 0) Report(rt, io, e, "Close", *s);
}

void Seek(DosFile& f, int32_t record, Io io) {
  DosRuntime& rt = Dos();
  Slot* s = UseRecords(rt, f, io, "Seek");
  if (!s) return;
  if (record < 0) {
    Report(rt, io, dos_error::kAccessDenied, "Seek", *s);
    return;
  }
  s->pos = static_cast<int64_t>(record) * s->record_size;
}

int32_t FilePos(DosFile& f, Io io) {
  DosRuntime& rt = Dos();
  Slot* s = UseRecords(rt, f, io, "FilePos");
  return s ? Records(s->pos, s->record_size) : 0;
}

int32_t FileSize(DosFile& f, Io io) {
  DosRuntime& rt = Dos();
  Slot* s = UseRecords(rt, f, io, "FileSize");
  if (!s) return 0;
  int64_t size = 0;
  if (const Error e = s->file->Size(size)) {
    Report(rt, io, e, "FileSize", *s);
    return 0;
  }
  return Records(size, s->record_size);
}

bool Eof(DosFile& f, Io io) {
  DosRuntime& rt = Dos();
  Slot* s = Use(rt, f, io, "Eof");
  if (!s) return true;
  if (s->text) {
    if (!s->can_read) {
      Report(rt, io, dos_error::kFileNotOpenForInput, "Eof", *s);
      return true;
    }
    Error e = 0;
    if (FillText(*s, e)) return false;
    if (e != 0) Report(rt, io, e, "Eof", *s);
    return true;
  }
  int64_t size = 0;
  if (const Error e = s->file->Size(size)) {
    Report(rt, io, e, "Eof", *s);
    return true;
  }
  return Records(s->pos, s->record_size) >= Records(size, s->record_size);
}

void BlockRead(DosFile& f, void* buffer, uint16_t count, uint16_t* delivered,
               Io io) {
  DosRuntime& rt = Dos();
  if (delivered) *delivered = 0;
  Slot* s = UseRecords(rt, f, io, "BlockRead", true);
  if (!s) return;
  size_t got = 0;
  const size_t want = static_cast<size_t>(count) * s->record_size;
  if (const Error e = s->file->Read(s->pos, buffer, want, got)) {
    Report(rt, io, e, "BlockRead", *s);
    return;
  }
  const size_t records = got / s->record_size;
  s->pos += static_cast<int64_t>(records * s->record_size);
  if (delivered) {
    *delivered = static_cast<uint16_t>(records);
  } else if (records < count) {
    Report(rt, io, dos_error::kReadPastEnd, "BlockRead", *s);
  }
}

void BlockWrite(DosFile& f, const void* buffer, uint16_t count, Io io) {
  WriteRecords(Dos(), f, buffer, count, io, "BlockWrite");
}

void ReadRecord(DosFile& f, void* record, Io io) {
  DosRuntime& rt = Dos();
  Slot* s = UseRecords(rt, f, io, "Read", true);
  if (!s) return;
  // Read aside first: at the end the caller's record stays as it was.
  std::string& aside = s->buffer;
  aside.resize(s->record_size);
  size_t got = 0;
  Error e = s->file->Read(s->pos, aside.data(), aside.size(), got);
  if (e == 0 && got < aside.size()) e = dos_error::kReadPastEnd;
  if (e != 0) {
    Report(rt, io, e, "Read", *s);
    return;
  }
  std::memcpy(record, aside.data(), aside.size());
  s->pos += s->record_size;
}

void WriteRecord(DosFile& f, const void* record, Io io) {
  WriteRecords(Dos(), f, record, 1, io, "Write");
}

std::string ReadTextLine(DosFile& f, Io io) {
  DosRuntime& rt = Dos();
  Slot* s = UseText(rt, f, io, "ReadLn", false);
  if (!s) return std::string();
  std::string line;
  Error e = 0;
  while (FillText(*s, e)) {
    const char* start = s->buffer.data() + s->taken;
    const size_t left = s->buffer.size() - s->taken;
    const void* lf = std::memchr(start, '\n', left);
    const size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - start) : left;
    line.append(start, n);
    s->taken += lf ? n + 1 : n;
    if (lf) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
  }
  if (e != 0) Report(rt, io, e, "ReadLn", *s);
  return line;
}

void WriteText(DosFile& f, std::string_view text, Io io) {
  PutText(Dos(), f, text, false, io, "Write");
}

void WriteTextLine(DosFile& f, std::string_view text, Io io) {
  PutText(Dos(), f, text, true, io, "WriteLn");
}

void Erase(DosFile& f, Io io) {
  DosRuntime& rt = Dos();
  if (Blocked(rt.io, io)) return;
  DosPath p;
  if (!NameOf(rt, f, io, "Erase", p)) return;
  const Error e =
      p.drive->WriteProtected() ? ProtectedAnswer(p, false) : p.drive->Erase(p.All());
  if (e != 0) Fail(rt.io, io, e, "Erase", p.Text(), p.Where());
}

void SetFAttr(DosFile& f, uint8_t attr, Io io) {
  DosRuntime& rt = Dos();
  if (Blocked(rt.io, io)) return;
  DosPath p;
  if (!NameOf(rt, f, io, "SetFAttr", p)) return;
  // DOS sets neither the folder nor the volume bit this way.
  Error e = (attr & (kAttrVolume | kAttrDirectory)) ? dos_error::kAccessDenied : Protected(p);
  if (e == 0) e = p.drive->SetAttributes(p.All(), attr);
  if (e != 0) Fail(rt.io, io, e, "SetFAttr", p.Text(), p.Where());
}

uint8_t GetFAttr(DosFile& f, Io io) {
  DosRuntime& rt = Dos();
  if (Blocked(rt.io, io)) return 0;
  uint8_t attr = 0;
  if (f.program_file) {
    if (const Error e = HostFileAttributes(f.name, attr))
      Fail(rt.io, io, e, "GetFAttr", f.name, f.name);
    return attr;
  }
  DosPath p;
  Error e = f.name.empty() ? dos_error::kFileNotFound : SplitPath(rt.drives, f.name, p);
  if (e == 0) e = p.drive->GetAttributes(p.All(), attr);
  if (e != 0) Fail(rt.io, io, e, "GetFAttr", p.Text(), p.Where());
  return e == 0 ? attr : 0;
}

void Rename(DosFile& f, std::string_view new_name, Io io) {
  DosRuntime& rt = Dos();
  if (Blocked(rt.io, io)) return;
  DosPath from, to;
  if (Lookup(rt.files, f)) {  // only a closed file is renamed
    Fail(rt.io, io, dos_error::kAccessDenied, "Rename", f.name, "");
    return;
  }
  if (!NameOf(rt, f, io, "Rename", from)) return;
  Error e = new_name.empty() ? dos_error::kFileNotFound : SplitPath(rt.drives, new_name, to);
  if (e == 0 && to.drive != from.drive) e = dos_error::kNotSameDevice;
  if (e == 0 && to.parts.empty()) e = dos_error::kAccessDenied;
  if (e == 0) e = Protected(from);
  if (e == 0) e = from.drive->Rename(from.All(), to.All());
  if (e != 0) {
    Fail(rt.io, io, e, "Rename", from.Text(), from.Where());
    return;
  }
  f.name.assign(new_name);
}

void MkDir(std::string_view path, Io io) { ChangeFolder(path, io, "MkDir", true); }
void RmDir(std::string_view path, Io io) { ChangeFolder(path, io, "RmDir", false); }
