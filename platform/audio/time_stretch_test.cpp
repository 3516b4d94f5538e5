#include "platform/audio/time_stretch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace sonvella::audio {
namespace {

constexpr int kRate = 24000;

std::vector<float> tone(double frequency, double seconds) {
  std::vector<float> samples(static_cast<std::size_t>(std::llround(seconds * kRate)));
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * frequency * double(i) / kRate));
  return samples;
}

// Runs `input` through at `tempo`, pushing `chunk` frames at a time and pulling in odd sizes.
std::vector<float> stretch(const std::vector<float>& input, double tempo, std::size_t chunk) {
  TimeStretch stretcher(kRate, tempo);
  std::vector<float> out;
  std::vector<float> buffer(333);
  auto drain = [&] {
    for (std::int64_t got; (got = stretcher.pull(buffer.data(), std::int64_t(buffer.size()))) > 0;)
      out.insert(out.end(), buffer.begin(), buffer.begin() + got);
  };
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    stretcher.push(input.data() + at, std::int64_t(std::min(chunk, input.size() - at)));
    drain();
  }
  stretcher.finish();
  drain();
  EXPECT_TRUE(stretcher.drained());
  return out;
}

// Frequency from zero crossings; a beat or a phase jump at a badly joined frame adds crossings.
double frequency(const std::vector<float>& s, std::size_t from, std::size_t to) {
  int crossings = 0;
  for (std::size_t i = from + 1; i < to; ++i)
    if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
  return crossings * double(kRate) / (2.0 * double(to - from));
}

// The quietest 10 ms of a stretch, as a share of a steady tone's level: frames that cancel each
// other leave a dip.
double weakestLevel(const std::vector<float>& s, std::size_t from, std::size_t to) {
  const std::size_t window = kRate / 100;
  double weakest = 1e9;
  for (std::size_t at = from; at + window <= to; at += window / 2) {
    double energy = 0;
    for (std::size_t i = at; i < at + window; ++i) energy += double(s[i]) * s[i];
    weakest = std::min(weakest, std::sqrt(energy / window) / (0.5 / std::sqrt(2.0)));
  }
  return weakest;
}

TEST(TimeStretch, keepsPitchAndLevelAndTakesInputOverTempo) {
  struct Case {
    double tempo;
    double frequency;
  } cases[] = {{1, 440}, {1.25, 440}, {1.5, 180}, {2, 440}, {2, 1500}, {1.5, 95}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tempo << "x " << c.frequency << " Hz");
    const std::vector<float> input = tone(c.frequency, 3);
    const std::vector<float> out = stretch(input, c.tempo, 1000);
    EXPECT_EQ(std::int64_t(out.size()), std::llround(double(input.size()) / c.tempo));
    // Away from the ends, whose half frames fade.
    const std::size_t from = kRate / 10, to = out.size() - kRate / 10;
    EXPECT_NEAR(frequency(out, from, to), c.frequency, c.frequency * 0.01);
    EXPECT_GT(weakestLevel(out, from, to), 0.9);
  }
}

TEST(TimeStretch, atTempoOneIsThePlainInput) {
  const std::vector<float> input = tone(440, 1);
  EXPECT_EQ(stretch(input, 1, 777), input);
}

// The output does not depend on how the input was cut into pushes.
TEST(TimeStretch, outputDoesNotDependOnHowInputArrives) {
  const std::vector<float> input = tone(300, 2);
  const std::vector<float> whole = stretch(input, 1.5, input.size());
  for (std::size_t chunk : {1u, 97u, 4096u}) EXPECT_EQ(stretch(input, 1.5, chunk), whole) << chunk;
}

TEST(TimeStretch, resetStartsAFreshStream) {
  TimeStretch stretcher(kRate, 2);
  const std::vector<float> input = tone(440, 1);
  stretcher.push(input.data(), std::int64_t(input.size()));
  stretcher.reset(1.25);
  EXPECT_EQ(stretcher.available(), 0);
  EXPECT_FALSE(stretcher.drained());
  stretcher.finish();
  EXPECT_TRUE(stretcher.drained());
  EXPECT_THROW(stretcher.reset(0), std::invalid_argument);
  EXPECT_THROW(stretcher.reset(std::nan("")), std::invalid_argument);
}

}  // namespace
}  // namespace sonvella::audio
