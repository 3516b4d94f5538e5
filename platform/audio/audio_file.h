#pragma once
// Streaming AAC file access over FFmpeg: a reader that delivers float samples from any exact frame
// of a file's edited timeline, and a writer of AAC-LC in MPEG-4 whose edit list tells a decoder
// exactly which frames were written.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "foundation/files.h"
#include "platform/audio/aac_encoder.h"
#include "platform/audio/audio_decoder.h"

namespace sonvella::audio {

// Reads the first audio stream of a file as 32-bit float samples, one plane per channel, at the
// file's own sample rate. Frame 0 is the first frame the file's edit list presents: the encoder's
// priming (1024 frames from FFmpeg, 2112 from the watch's encoder) lies before it, and the
// padding after the last presented frame is never delivered. Not thread-safe.
class AudioFileReader {
 public:
  // Opens `file` (following symbolic links). Throws AudioDecodingError when it is no readable
  // audio, filesystem_error when it cannot be opened or read.
  explicit AudioFileReader(const std::filesystem::path& file);
  // Reads from an open descriptor, which the reader takes over; `name` is for messages only.
  AudioFileReader(files::UniqueFd fd, const std::filesystem::path& name);
  ~AudioFileReader();
  AudioFileReader(const AudioFileReader&) = delete;
  AudioFileReader& operator=(const AudioFileReader&) = delete;

  int sampleRate() const;
  int channelCount() const;
  // Length of the presented timeline in frames.
  std::int64_t lengthInFrames() const;

  // The next read starts at `frame` (clamped to 0 ... length): the decoder restarts one AAC
  // frame earlier, so the samples equal those of a read straight through.
  void seek(std::int64_t frame);
  // Up to `frames` frames into `planes` (one buffer per channel, each with room for `frames`
  // floats). Returns the frames delivered; 0 only at the end of the timeline. Throws
  // AudioDecodingError on undecodable data and filesystem_error on a failed read.
  std::int64_t read(std::span<float* const> planes, std::int64_t frames);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Writes AAC packets, in timeline order, into an MPEG-4 audio file (.m4a) whose edit list skips
// the priming and lasts exactly the frames presented. Packets from several encoders of the same
// settings join into one stream when each starts where the one before ends. The file is
// complete only after finish(). Not thread-safe.
class AacFileWriter {
 public:
  // Writes to an open, empty regular file at offset 0, which the writer takes over and closes in
  // finish(); `name` is for messages only. `expectedPackets` sizes the index once.
  AacFileWriter(files::UniqueFd fd, const std::filesystem::path& name, std::int64_t expectedPackets = 0);
  ~AacFileWriter();
  AacFileWriter(const AacFileWriter&) = delete;
  AacFileWriter& operator=(const AacFileWriter&) = delete;

  // Write failures of the file are filesystem_error with the system's error code.
  void add(std::span<const std::uint8_t> data, std::int64_t duration);
  // Writes the index and closes the file. Durability is the caller's (fsync).
  void finish(const AacStreamFormat& format, std::int64_t presentedFrames);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The timing of the audio track of a file an AacFileWriter made, as its index states it.
struct AacFileTiming {
  std::int64_t timescale = 0;        // in which the edit is counted: the sample rate
  std::int64_t presentedFrames = 0;  // what a reader delivers
  std::int64_t priming = 0;          // frames hidden before the first presented one
};

// Reads the timing from the file's index alone, never its packet tables (FFmpeg's reader holds
// some 100 bytes a packet to open a file). Throws AudioDecodingError when the index is not laid
// out as AacFileWriter lays it out, filesystem_error when the file cannot be read.
AacFileTiming readAacFileTiming(int fd, const std::filesystem::path& name);

// Encodes float samples with an AacEncoder into an AacFileWriter: a reader of the file gets back
// exactly the frames written. The file is complete only after finish(); a writer destroyed
// before that leaves an unusable file for the caller to remove. Not thread-safe.
class AudioFileWriter {
 public:
  // Creates `file`, which must not exist (never through a symbolic link), mode 0644.
  explicit AudioFileWriter(const std::filesystem::path& file, const AudioOutputSettings& settings = {});
  // Writes to an open, empty regular file at offset 0, which the writer takes over and closes in
  // finish(); `name` is for messages only.
  AudioFileWriter(files::UniqueFd fd, const std::filesystem::path& name, const AudioOutputSettings& settings = {});
  ~AudioFileWriter();
  AudioFileWriter(const AudioFileWriter&) = delete;
  AudioFileWriter& operator=(const AudioFileWriter&) = delete;

  // `planes` holds one buffer of `frames` samples per output channel. Write failures of the file
  // are filesystem_error with the system's error code.
  void write(std::span<const float* const> planes, std::int64_t frames);
  // Flushes the encoder, writes the index and closes the file. Durability is the caller's (fsync).
  void finish();
  std::int64_t framesWritten() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sonvella::audio
