// Post-build step: stamps the linked program file with its own length and
// the sum of its first 32 bytes, so that the program can check its file.
//
// The stamp record is found by its magic, which must occur exactly once.
// Only the two value fields after the magic are overwritten, in place: the
// file's length and its first 32 bytes stay as they are, so the values
// describe the stamped file itself.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../app/selfcheck.h"

namespace {

int Fail(const std::string& path, const std::string& why) {
  std::fprintf(stderr, "kvardelo_stamp: %s: %s\n", path.c_str(), why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kvardelo_stamp PROGRAM\n");
    return 2;
  }
  const std::string path = argv[1];

  std::vector<uint8_t> bytes;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(path, "cannot be read");
    bytes.assign(std::istreambuf_iterator<char>(in),
                 std::istreambuf_iterator<char>());
    if (in.bad()) return Fail(path, "read error");
  }
  if (bytes.size() > UINT32_MAX) return Fail(path, "longer than 4 GiB");

  const auto magic_begin = std::begin(kStampMagic);
  const auto magic_end = std::end(kStampMagic);
  const auto first = std::search(bytes.begin(), bytes.end(), magic_begin,
                                 magic_end);
  if (first == bytes.end()) return Fail(path, "no stamp record found");
  if (std::search(first + 1, bytes.end(), magic_begin, magic_end) !=
      bytes.end())
    return Fail(path, "the stamp magic occurs more than once");

  const size_t offset = static_cast<size_t>(first - bytes.begin());
  if (offset < kHeaderBytes)
    return Fail(path, "stamp record inside the checked header");
  if (offset + sizeof(ProgramStamp) > bytes.size())
    return Fail(path, "stamp record cut short at the end of the file");

  const uint32_t length = static_cast<uint32_t>(bytes.size());
  uint16_t sum = 0;
  for (size_t i = 0; i < kHeaderBytes && i < bytes.size(); ++i)
    sum = static_cast<uint16_t>(sum + bytes[i]);

  // The program reads the fields in its own byte order, which is ours.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) return Fail(path, "cannot be opened for writing");
  char field[sizeof(uint32_t)];
  std::memcpy(field, &length, sizeof length);
  out.seekp(static_cast<std::streamoff>(offset + kStampLengthOffset));
  out.write(field, sizeof length);
  std::memcpy(field, &sum, sizeof sum);
  out.seekp(static_cast<std::streamoff>(offset + kStampSumOffset));
  out.write(field, sizeof sum);
  out.flush();
  if (!out) return Fail(path, "write error");
  return 0;
}
