#include "platform/audio/audio_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <vector>

#include "tests/support/mp4_edit_list.h"
#include "tests/support/run_process.h"
#include "tests/support/temporary_folder.h"

namespace sonvella::audio {
namespace {
namespace fs = std::filesystem;
using testing::TemporaryFolder;

constexpr int kRate = 24000;

// A tone whose frequency glides, so that a shifted copy never matches the original.
std::vector<float> glide(std::int64_t frames, std::int64_t silenceBefore = 0) {
  std::vector<float> samples(static_cast<size_t>(silenceBefore + frames), 0.0f);
  double phase = 0;
  for (std::int64_t i = 0; i < frames; ++i) {
    double f = 300.0 + 1500.0 * double(i) / double(std::max<std::int64_t>(frames, 1));
    phase += 2 * std::numbers::pi * f / kRate;
    samples[static_cast<size_t>(silenceBefore + i)] = static_cast<float>(0.5 * std::sin(phase));
  }
  return samples;
}

void writeFile(const fs::path& file, const std::vector<float>& samples, std::int64_t chunk = 5000) {
  AudioFileWriter writer(file);
  for (std::int64_t at = 0; at < std::int64_t(samples.size()); at += chunk) {
    const float* plane = samples.data() + at;
    writer.write({&plane, 1}, std::min<std::int64_t>(chunk, std::int64_t(samples.size()) - at));
  }
  writer.finish();
  EXPECT_EQ(writer.framesWritten(), std::int64_t(samples.size()));
}

std::vector<float> readAll(AudioFileReader& reader, std::int64_t chunk = 8192) {
  std::vector<float> out;
  std::vector<float> buffer(static_cast<size_t>(chunk));
  float* plane = buffer.data();
  while (std::int64_t n = reader.read({&plane, 1}, chunk)) out.insert(out.end(), buffer.begin(), buffer.begin() + n);
  return out;
}

// The shift (in frames, within ±limit) at which the decoded audio best matches the original.
int bestLag(const std::vector<float>& original, const std::vector<float>& decoded, int limit = 4) {
  int best = 0;
  double bestError = INFINITY;
  size_t from = 2048, to = std::min(original.size(), decoded.size()) - 2048;
  for (int lag = -limit; lag <= limit; ++lag) {
    double error = 0;
    for (size_t i = from; i < to; ++i) {
      double d = decoded[i] - original[size_t(std::int64_t(i) + lag)];
      error += d * d;
    }
    if (error < bestError) bestError = error, best = lag;
  }
  return best;
}

TEST(AudioFile, RoundTripGivesBackExactlyTheFramesWrittenInPlace) {
  TemporaryFolder folder;
  for (std::int64_t frames : {std::int64_t(1), std::int64_t(1023), std::int64_t(1024), std::int64_t(1025),
                              std::int64_t(3 * kRate + 517)}) {
    SCOPED_TRACE(frames);
    fs::path file = folder.path() / ("round-" + std::to_string(frames) + ".m4a");
    auto original = glide(frames);
    writeFile(file, original);
    AudioFileReader reader(file);
    EXPECT_EQ(reader.sampleRate(), kRate);
    EXPECT_EQ(reader.channelCount(), 1);
    EXPECT_EQ(reader.lengthInFrames(), frames);
    // The index read back without FFmpeg says the same.
    files::UniqueFd fd = files::openFile(file, O_RDONLY | O_CLOEXEC);
    AacFileTiming timing = readAacFileTiming(fd.get(), file);
    EXPECT_EQ(timing.timescale, kRate);
    EXPECT_EQ(timing.presentedFrames, frames);
    EXPECT_EQ(timing.priming, 1024);
    auto decoded = readAll(reader, 1000);
    ASSERT_EQ(std::int64_t(decoded.size()), frames);
    if (frames > 10000) {
      EXPECT_EQ(bestLag(original, decoded), 0);
    }
  }
}

TEST(AudioFile, SeekingToAFrameGivesTheSamplesOfAReadThrough) {
  // Made by the ffmpeg tool, without perceptual noise substitution: noise-coded bands decode to
  // fresh random noise (the decoder's generator runs on from wherever it was), the rest is exact.
  TemporaryFolder folder;
  fs::path file = folder.path() / "seek.m4a";
  const std::int64_t frames = 2 * kRate + 333;
  auto made = testing::runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                   "aevalsrc=0.5*sin(2*PI*(300+400*t)*t):s=24000:d=3", "-af",
                                   "atrim=end_sample=" + std::to_string(frames), "-c:a", "aac", "-b:a", "48k", "-aac_pns", "0", "-movie_timescale", "24000", file.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  AudioFileReader through(file);
  auto all = readAll(through);
  ASSERT_EQ(std::int64_t(all.size()), frames);

  AudioFileReader reader(file);
  std::vector<float> buffer(3000);
  float* plane = buffer.data();
  // Forward, backward, on and beside packet boundaries, at and near the end.
  for (std::int64_t target : {std::int64_t(5000), std::int64_t(0), std::int64_t(1), std::int64_t(1023),
                              std::int64_t(1024), std::int64_t(1025), std::int64_t(40000), std::int64_t(2048),
                              frames - 10, frames}) {
    SCOPED_TRACE(target);
    reader.seek(target);
    std::int64_t n = reader.read({&plane, 1}, 3000);
    ASSERT_EQ(n, std::min<std::int64_t>(3000, frames - target));
    for (std::int64_t i = 0; i < n; ++i) ASSERT_EQ(buffer[size_t(i)], all[size_t(target + i)]) << "frame " << target + i;
  }
}

TEST(AudioFile, LongerEncoderPrimingFromTheEditListIsHonoured) {
  // The watch's encoder primes with 2112 frames. Made here from an FFmpeg file (1024 frames of
  // priming) whose audio starts with 1088 frames of silence, by declaring those frames as
  // priming in the edit list: the same packets, presented 1088 frames later.
  TemporaryFolder folder;
  const std::int64_t frames = 2 * kRate + 100, extra = 2112 - 1024;
  fs::path plain = folder.path() / "plain.m4a", primed = folder.path() / "primed.m4a";
  writeFile(plain, glide(frames, extra));
  fs::copy_file(plain, primed);
  auto old = testing::rewriteFirstEdit(primed, {frames, 2112});
  ASSERT_EQ(old.mediaTime, 1024);
  ASSERT_EQ(old.segmentDuration, frames + extra);

  AudioFileReader reference(plain);
  reference.seek(extra);
  auto expected = readAll(reference);
  AudioFileReader reader(primed);
  EXPECT_EQ(reader.lengthInFrames(), frames);
  auto decoded = readAll(reader);
  ASSERT_EQ(std::int64_t(decoded.size()), frames);
  EXPECT_EQ(decoded, expected);
  EXPECT_EQ(bestLag(glide(frames), decoded), 0);

  std::vector<float> buffer(100);
  float* plane = buffer.data();
  reader.seek(0);
  ASSERT_EQ(reader.read({&plane, 1}, 100), 100);
  EXPECT_EQ(std::vector<float>(buffer.begin(), buffer.end()), std::vector<float>(expected.begin(), expected.begin() + 100));
}

TEST(AudioFile, FailuresAreTheFileOrTheDecoderError) {
  TemporaryFolder folder;
  EXPECT_THROW(AudioFileReader(folder.path() / "missing.m4a"), fs::filesystem_error);
  std::ofstream(folder.path() / "text.m4a") << "not audio at all";
  EXPECT_THROW(AudioFileReader(folder.path() / "text.m4a"), AudioDecodingError);
  // An index that is not there, or cut short, is the decoder's error too.
  writeFile(folder.path() / "cut.m4a", glide(kRate));
  fs::resize_file(folder.path() / "cut.m4a", fs::file_size(folder.path() / "cut.m4a") - 20);
  for (const char* name : {"text.m4a", "cut.m4a"}) {
    files::UniqueFd fd = files::openFile(folder.path() / name, O_RDONLY | O_CLOEXEC);
    EXPECT_THROW(readAacFileTiming(fd.get(), folder.path() / name), AudioDecodingError) << name;
  }
  // The writer never replaces a file, nor writes through a symbolic link.
  EXPECT_THROW(AudioFileWriter(folder.path() / "text.m4a"), fs::filesystem_error);
  fs::create_symlink(folder.path() / "elsewhere.m4a", folder.path() / "link.m4a");
  EXPECT_THROW(AudioFileWriter(folder.path() / "link.m4a"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(folder.path() / "elsewhere.m4a"));
}

}  // namespace
}  // namespace sonvella::audio
