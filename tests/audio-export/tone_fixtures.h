#pragma once
// The tone segments of the export tests (see make_tone_fixtures.cpp): every five-second block of
// the three segments has its own frequency, so a stretch of exported audio tells where it came from.
#include <cmath>
#include <string>

namespace sonvella::testing {

inline constexpr int kToneSegmentCount = 3;
inline constexpr double kToneSegmentSeconds = 30;
inline constexpr double kToneBaseFrequency[kToneSegmentCount] = {300, 900, 1500};

inline double toneFrequency(int segment, double secondsIntoSegment) {
  return kToneBaseFrequency[segment] + 100 * std::floor(secondsIntoSegment / 5);
}

inline std::string toneFileName(int segment) { return "tone-" + std::to_string(segment) + ".m4a"; }

// One chirp running on across short segments without a break in its phase, rising from 200 Hz
// to 1000 Hz over the three: any fault where pieces of an export meet shows against it. (A
// steady sine does not do: the encoder now and then smears a whole frame of one.)
inline constexpr int kChirpSegmentCount = 3;
inline constexpr double kChirpSegmentSeconds = 12;

inline std::string chirpFileName(int segment) { return "chirp-" + std::to_string(segment) + ".m4a"; }

}  // namespace sonvella::testing
