#pragma once
// A library recording made of the build's tone segments (tests/audio-export/tone_fixtures.h), and
// the frequency measurement that tells which stretch of which segment a piece of audio came from.
// Users define SONVELLA_TONE_AUDIO_DIR and link sonvella_tests_library_builder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "recording-library/phone_store.h"
#include "tests/audio-export/tone_fixtures.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/temporary_folder.h"

namespace sonvella::testing {

inline const std::vector<FixtureAudio>& toneSegments() {
  static const std::vector<FixtureAudio> segments = [] {
    std::vector<FixtureAudio> all;
    for (int s = 0; s < kToneSegmentCount; ++s) {
      std::filesystem::path file = std::filesystem::path(SONVELLA_TONE_AUDIO_DIR) / toneFileName(s);
      all.push_back({file, sha256FileHex(file), static_cast<std::int64_t>(std::filesystem::file_size(file)),
                     kToneSegmentSeconds});
    }
    return all;
  }();
  return segments;
}

// One recording of the tone segments in a library of its own. `declared` replaces the segments'
// declared lengths (the files stay as they are), so a test can declare less or more than a file holds.
struct ToneRecording {
  TemporaryFolder folder{"playback"};
  LibraryBuilder builder{folder.path() / "library"};
  LocalPhoneRecording record;
  std::filesystem::path recordingFolder;

  explicit ToneRecording(std::vector<double> declared = {}) {
    RecordingSpec spec;
    for (const auto& s : toneSegments()) spec.segments.push_back(&s);
    std::string id = builder.add(spec);
    record = builder.store().loadRecord(id);
    recordingFolder = builder.store().recordDirectory(id);
    if (!declared.empty()) {
      LocalManifest& manifest = *record.manifest;
      manifest.segments.resize(declared.size());
      manifest.durationSeconds = 0;
      for (size_t i = 0; i < declared.size(); ++i) {
        manifest.segments[i].durationSeconds = declared[i];
        manifest.durationSeconds += declared[i];
      }
      if (manifest.captureSpans && !manifest.captureSpans->empty()) {
        LocalCaptureSpan span = manifest.captureSpans->front();
        span.mediaStart = 0;
        span.mediaEnd = manifest.durationSeconds;
        manifest.captureSpans = std::vector<LocalCaptureSpan>{span};
      }
    }
  }
};

// Zero crossings in samples[from, to): a tone's frequency to within a few hertz.
inline double measuredFrequency(const std::vector<float>& samples, std::int64_t from, std::int64_t to, int rate) {
  int crossings = 0;
  for (std::int64_t i = from + 1; i < to; ++i)
    if ((samples[size_t(i - 1)] < 0) != (samples[size_t(i)] < 0)) ++crossings;
  return crossings * double(rate) / (2.0 * double(to - from));
}

}  // namespace sonvella::testing
