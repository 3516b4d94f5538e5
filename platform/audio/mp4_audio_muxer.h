#pragma once
// A minimal MPEG-4 (.m4a) writer for one AAC track, with the sample table kept in two bytes per
// packet: a ten-hour file needs under 2 MB of it, where a general muxer holds some 70 bytes of
// index per packet until the end. Layout: ftyp, mdat (the packets, in chunks), moov at the end.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace sonvella::audio::detail {

struct Mp4TrackInfo {
  int sampleRate = 0;
  int channels = 0;
  std::string audioSpecificConfig;  // the encoder's extradata
  std::int64_t priming = 0;         // frames of encoder delay before the first presented frame
  std::int64_t presentedFrames = 0;  // frames a decoder must deliver after the priming
};

// Writes to a descriptor the caller owns; failures of the file are filesystem_error.
class Mp4AudioMuxer {
 public:
  Mp4AudioMuxer(int fd, std::filesystem::path name);

  // `expectedPackets` sizes the index once; more packets are still accepted.
  void begin(std::int64_t expectedPackets = 0);
  // One encoded AAC frame covering `duration` frames of media time.
  void addPacket(const std::uint8_t* data, int size, std::int64_t duration);
  // Writes the index; after this the file is complete.
  void finish(const Mp4TrackInfo& track);

 private:
  void put(const void* data, size_t size);
  void flush();

  int fd_;
  std::filesystem::path name_;
  std::vector<std::uint8_t> pending_;  // bytes not yet written
  std::uint64_t written_ = 0;          // bytes handed to the file so far
  std::uint64_t mdatStart_ = 0;
  std::vector<std::uint16_t> sizes_;   // one per packet
  std::vector<std::pair<std::uint32_t, std::uint32_t>> durations_;  // runs of (count, duration)
  std::uint64_t mediaDuration_ = 0;
  std::uint64_t payloadBytes_ = 0;
  std::uint32_t maxPacket_ = 0;
  std::uint64_t windowBytes_ = 0;  // bytes of the last `kRateWindow` packets
  std::uint64_t maxWindowBytes_ = 0;
};

}  // namespace sonvella::audio::detail
