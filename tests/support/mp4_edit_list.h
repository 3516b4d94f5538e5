#pragma once
// Rewrites the first entry of an MPEG-4 file's edit list in place, to make files whose encoder
// priming differs from FFmpeg's (the watch's encoder primes with 2112 frames).
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace sonvella::testing {

struct EditListEntry {
  std::int64_t segmentDuration = 0;  // movie time scale
  std::int64_t mediaTime = 0;        // track time scale
};

namespace detail {
inline std::uint64_t readBigEndian(const std::string& bytes, size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<size_t>(i)));
  return value;
}
inline void writeBigEndian(std::string& bytes, size_t at, int size, std::uint64_t value) {
  for (int i = size - 1; i >= 0; --i, value >>= 8) bytes.at(at + static_cast<size_t>(i)) = static_cast<char>(value & 0xff);
}
}  // namespace detail

// Replaces the first edit of the file's first "elst" box and returns the old one.
inline EditListEntry rewriteFirstEdit(const std::filesystem::path& file, EditListEntry entry) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t box = bytes.find("elst");
  if (box == std::string::npos || box < 4) throw std::runtime_error("no edit list in " + file.string());
  int version = static_cast<unsigned char>(bytes.at(box + 4));
  int width = version == 1 ? 8 : 4;
  size_t at = box + 4 + 4 + 4;  // version and flags, entry count
  EditListEntry old{static_cast<std::int64_t>(detail::readBigEndian(bytes, at, width)),
                    static_cast<std::int64_t>(detail::readBigEndian(bytes, at + static_cast<size_t>(width), width))};
  detail::writeBigEndian(bytes, at, width, static_cast<std::uint64_t>(entry.segmentDuration));
  detail::writeBigEndian(bytes, at + static_cast<size_t>(width), width, static_cast<std::uint64_t>(entry.mediaTime));
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot rewrite " + file.string());
  return old;
}

}  // namespace sonvella::testing
