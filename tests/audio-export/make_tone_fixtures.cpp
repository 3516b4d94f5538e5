// Writes the tone segments of the export tests into a folder: AAC-LC, 24 kHz, mono .m4a files
// of 30 s made by the ffmpeg tool, segment s holding in its k-th five-second block a tone of
// base(s) + 100·k Hz. The second segment is primed like the watch's encoder (2112 frames);
// "tone-16k.m4a" is the first segment's audio at the wrong sample rate. The chirp segments are
// 12 s each of one chirp whose phase runs on from file to file.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "tests/audio-export/tone_fixtures.h"
#include "tests/support/mp4_edit_list.h"
#include "tests/support/run_process.h"

namespace fs = std::filesystem;
using namespace sonvella::testing;

namespace {

// The ffmpeg tool's AAC encoder at the export's bit rate, from a lavfi source through `filter`.
void encode(const fs::path& file, const std::string& source, const std::string& filter, int sampleRate) {
  auto made = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-af", filter,
                          "-ac", "1", "-c:a", "aac", "-b:a", "48k", "-movie_timescale", std::to_string(sampleRate),
                          "-map_metadata", "-1", "-fflags", "+bitexact", "-f", "mp4", file.string()});
  if (made.status != 0) throw std::runtime_error("ffmpeg failed: " + made.err);
}

void makeTone(const fs::path& file, int segment, int priming, int sampleRate) {
  const std::int64_t frames = static_cast<std::int64_t>(kToneSegmentSeconds * sampleRate);
  const int extra = priming - 1024;  // the ffmpeg tool's encoder primes with 1024 frames
  std::string filter = "atrim=end_sample=" + std::to_string(frames);
  if (extra > 0)
    filter = "adelay=delays=" + std::to_string(extra) + "S:all=1,atrim=end_sample=" + std::to_string(frames + extra);
  std::string base = std::to_string(static_cast<int>(kToneBaseFrequency[segment]));
  fs::path partial = file.string() + ".partial";
  encode(partial, "aevalsrc=0.5*sin(2*PI*(" + base + "+100*floor(t/5))*t):s=" + std::to_string(sampleRate) + ":d=31",
         filter, sampleRate);
  // The delay becomes priming: same packets, presented `extra` frames later.
  if (extra > 0) rewriteFirstEdit(partial, {frames, priming});
  fs::rename(partial, file);
}

void makeChirp(const fs::path& file, int segment) {
  const auto frames = static_cast<std::int64_t>(kChirpSegmentSeconds * 24000);
  const double total = kChirpSegmentCount * kChirpSegmentSeconds;
  const std::string at = "(t+" + std::to_string(segment * kChirpSegmentSeconds) + ")";
  fs::path partial = file.string() + ".partial";
  encode(partial,
         "aevalsrc=0.5*sin(2*PI*(200*" + at + "+400*" + at + "*" + at + "/" + std::to_string(total) + ")):s=24000:d=13",
         "atrim=end_sample=" + std::to_string(frames), 24000);
  fs::rename(partial, file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_tone_fixtures OUTPUT_DIR\n");
    return 2;
  }
  try {
    fs::path out = argv[1];
    fs::create_directories(out);
    for (int s = 0; s < kToneSegmentCount; ++s) makeTone(out / toneFileName(s), s, s == 1 ? 2112 : 1024, 24000);
    makeTone(out / "tone-16k.m4a", 0, 1024, 16000);
    for (int s = 0; s < kChirpSegmentCount; ++s) makeChirp(out / chirpFileName(s), s);
    std::ofstream(out / "done") << "tone fixtures\n";
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_tone_fixtures: %s\n", e.what());
    return 1;
  }
  return 0;
}
