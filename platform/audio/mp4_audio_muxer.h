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

// The timing of a file's audio track as its index states it.
struct Mp4TrackTiming {
  std::int64_t timescale = 0;       // of the movie, in which the edit is counted
  std::int64_t presentedFrames = 0;  // the edit's duration
  std::int64_t priming = 0;          // the edit's media time
};

// Reads the timing of a file this writer made (one track, one edit) from its index alone, never
// the packet tables. Throws std::runtime_error when the boxes are not where they must be and
// filesystem_error when the file cannot be read.
Mp4TrackTiming readTrackTiming(int fd, const std::filesystem::path& name);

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
