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

}  // namespace sonvella::testing
