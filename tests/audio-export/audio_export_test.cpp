// Audio export over real AAC segments: tone segments whose frequency tells which stretch of which
// segment a stretch of the exported file came from (the second one primed like the watch's
// files), and the spoken fixtures for the bit rate.
#include "recording-library/audio_export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "platform/audio/audio_file.h"
#include "recording-library/store_error_texts.h"
#include "tests/library-builder/library_builder.h"
#include "tests/audio-export/tone_fixtures.h"
#include "tests/support/run_process.h"
#include "tests/support/temporary_folder.h"

namespace sonvella {
namespace {
namespace fs = std::filesystem;
using testing::FixtureAudio;
using testing::LibraryBuilder;
using testing::RecordingSpec;
using testing::runProcess;
using testing::TemporaryFolder;

constexpr int kRate = 24000;
constexpr double kSegmentSeconds = testing::kToneSegmentSeconds;
using testing::toneFrequency;

FixtureAudio describe(const fs::path& file, double durationSeconds) {
  return {file, sha256FileHex(file), static_cast<std::int64_t>(fs::file_size(file)), durationSeconds};
}

// The tone segments made by the build, and a segment at the wrong sample rate.
struct ToneFixtures {
  std::vector<FixtureAudio> segments;
  FixtureAudio wrongRate;

  ToneFixtures() {
    const fs::path folder = SONVELLA_TONE_AUDIO_DIR;
    for (int s = 0; s < testing::kToneSegmentCount; ++s)
      segments.push_back(describe(folder / testing::toneFileName(s), kSegmentSeconds));
    wrongRate = describe(folder / "tone-16k.m4a", kSegmentSeconds);
  }
};

const ToneFixtures& tones() {
  static ToneFixtures fixtures;
  return fixtures;
}

// Zero crossings of a tone in a window: its frequency to within a few hertz.
double measuredFrequency(const std::vector<float>& samples, std::int64_t from, std::int64_t to) {
  int crossings = 0;
  for (std::int64_t i = from + 1; i < to; ++i)
    if ((samples[size_t(i - 1)] < 0) != (samples[size_t(i)] < 0)) ++crossings;
  return crossings * double(kRate) / (2.0 * double(to - from));
}

std::vector<float> decodeAll(const fs::path& file) {
  audio::AudioFileReader reader(file);
  std::vector<float> samples(static_cast<size_t>(reader.lengthInFrames()));
  float* plane = samples.data();
  std::int64_t n = reader.read({&plane, 1}, reader.lengthInFrames());
  samples.resize(static_cast<size_t>(n));
  return samples;
}

std::map<std::string, std::string> probe(const fs::path& file) {
  auto result = runProcess({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=codec_name,profile,sample_rate,channels,duration_ts,time_base,bit_rate", "-of",
                            "default=noprint_wrappers=1", file.string()});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "") << "ffprobe complains about " << file;
  std::map<std::string, std::string> values;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);)
    if (auto eq = line.find('='); eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  return values;
}

std::vector<std::string> pendingFiles(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& name : files::listFolderNames(folder))
    if (name.rfind("pending-", 0) == 0) found.push_back(name);
  return found;
}

struct Library {
  TemporaryFolder folder{"audio-export"};
  LibraryBuilder builder{folder.path() / "library"};
  std::string id;
  LocalManifest manifest;
  fs::path recordingFolder;
  fs::path outputs = folder.path() / "out";

  explicit Library(std::vector<const FixtureAudio*> segments = {}, double firstSegmentSeconds = 0) {
    RecordingSpec spec;
    if (segments.empty())
      for (const auto& s : tones().segments) segments.push_back(&s);
    spec.segments = segments;
    id = builder.add(spec);
    manifest = LibraryBuilder::manifestFor(spec, id);
    if (firstSegmentSeconds > 0) {
      manifest.durationSeconds += firstSegmentSeconds - manifest.segments[0].durationSeconds;
      manifest.segments[0].durationSeconds = firstSegmentSeconds;
    }
    recordingFolder = builder.store().recordDirectory(id);
    fs::create_directory(outputs);
  }

  void exportTo(const fs::path& destination, const std::vector<LocalTimeRange>& ranges,
                const std::function<void(double)>& progress = {}, std::stop_token stop = {}) {
    exportAudio(manifest, recordingFolder, ranges, destination, progress, builder.store(), id, stop);
  }

  // Digest of every file in the recording's folder, to show that nothing there changed.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> digests;
    for (const auto& name : files::listFolderNames(recordingFolder)) {
      fs::path item = recordingFolder / name;
      digests[name] = fs::is_regular_file(fs::symlink_status(item)) ? sha256FileHex(item) : "not a file";
    }
    return digests;
  }
};

struct Stretch {
  int segment;
  double start, end;  // seconds into the segment
};

// Checks an exported file: a valid AAC-LC file of 24000 Hz mono, exactly `frames` long, whose
// audio is the given stretches of the tone segments in that order.
void expectTones(const fs::path& file, const std::vector<Stretch>& stretches) {
  std::int64_t frames = 0;
  for (const auto& s : stretches) frames += std::llround((s.end - s.start) * kRate);
  auto info = probe(file);
  EXPECT_EQ(info["codec_name"], "aac");
  EXPECT_EQ(info["profile"], "LC");
  EXPECT_EQ(info["sample_rate"], "24000");
  EXPECT_EQ(info["channels"], "1");
  EXPECT_EQ(info["time_base"], "1/24000");
  EXPECT_EQ(info["duration_ts"], std::to_string(frames));
  auto decoded = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0);
  EXPECT_EQ(decoded.err, "") << "ffmpeg cannot decode " << file;

  auto samples = decodeAll(file);
  ASSERT_EQ(std::int64_t(samples.size()), frames);
  std::int64_t at = 0;
  for (const auto& s : stretches) {
    // Every tone block the stretch covers, away from the edges where the codec smears.
    for (double block = std::floor(s.start / 5) * 5; block < s.end; block += 5) {
      double from = std::max(s.start, block) + 0.06, to = std::min(s.end, block + 5) - 0.06;
      if (to - from < 0.1) continue;
      std::int64_t a = at + std::llround((from - s.start) * kRate), b = at + std::llround((to - s.start) * kRate);
      EXPECT_NEAR(measuredFrequency(samples, a, b), toneFrequency(s.segment, from), 8)
          << "segment " << s.segment << " at " << from << " s, exported at " << double(a) / kRate << " s";
    }
    at += std::llround((s.end - s.start) * kRate);
  }
}

struct OrderCase {
  const char* name;
  std::vector<LocalTimeRange> ranges;
  std::vector<Stretch> expected;
};

TEST(AudioExport, PiecesFollowSegmentOrderThenRangeOrder) {
  Library library;
  const std::vector<OrderCase> cases = {
      {"whole recording", {{0, 90}}, {{0, 0, 30}, {1, 0, 30}, {2, 0, 30}}},
      {"later range first within one segment", {{10, 20}, {0, 5}}, {{0, 10, 20}, {0, 0, 5}}},
      {"across a segment boundary", {{25, 35}}, {{0, 25, 30}, {1, 0, 5}}},
      {"overlap written twice", {{2, 8}, {4, 10}}, {{0, 2, 8}, {0, 4, 10}}},
      {"later segment's range first", {{70, 75}, {40, 45}}, {{1, 10, 15}, {2, 10, 15}}},
      {"empty range dropped beside others", {{1.5, 1.5}, {61, 64}}, {{2, 1, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = library.outputs / (std::string(c.name) + ".m4a");
    std::vector<double> reported;
    library.exportTo(out, c.ranges, [&](double f) { reported.push_back(f); });
    expectTones(out, c.expected);
    ASSERT_FALSE(reported.empty());
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_DOUBLE_EQ(reported.back(), 1.0);
    std::int64_t frames = 0;
    for (const auto& s : c.expected) frames += std::llround((s.end - s.start) * kRate);
    EXPECT_GE(std::int64_t(reported.size()), (frames + 8191) / 8192);  // once per transfer buffer at least
    EXPECT_EQ(pendingFiles(library.outputs), std::vector<std::string>{});
  }
}

// Root mean square of `samples` less `reference` (shifted by `offset`) over [from, to).
double residual(const std::vector<float>& samples, const std::vector<float>& reference, std::int64_t offset,
                std::int64_t from, std::int64_t to) {
  double sum = 0;
  for (std::int64_t i = from; i < to; ++i) {
    double d = samples[size_t(i)] - reference[size_t(i + offset)];
    sum += d * d;
  }
  return std::sqrt(sum / double(to - from));
}

TEST(AudioExport, PiecesEncodedApartJoinWithoutAGapOrAClick) {
  // One chirp over three short segments, so that an export is encoded in pieces that meet near
  // the segment boundaries. Against the decoded segments it was made from, the export stays as
  // close around every boundary as along every segment: a lost or doubled frame or packet shifts
  // all that follows, and an encoder started cold at a join smears the audio there. The level
  // along a segment is a median, since the encoder itself now and then smears a frame anywhere.
  const fs::path folder = SONVELLA_TONE_AUDIO_DIR;
  std::vector<FixtureAudio> chirps;
  for (int s = 0; s < testing::kChirpSegmentCount; ++s)
    chirps.push_back(describe(folder / testing::chirpFileName(s), testing::kChirpSegmentSeconds));
  Library library({&chirps[0], &chirps[1], &chirps[2]});
  std::vector<float> source;
  for (const auto& chirp : chirps) {
    auto decoded = decodeAll(chirp.file);
    source.insert(source.end(), decoded.begin(), decoded.end());
  }
  constexpr std::int64_t kWindow = 2048;
  constexpr std::int64_t kJoinHalfWidth = 3072;  // a join moved onto the packet grid, and its overlap
  const double length = testing::kChirpSegmentSeconds;
  const std::vector<std::pair<const char*, LocalTimeRange>> cases = {
      {"whole recording", {0, 3 * length}},
      {"range across both boundaries, off the packet grid", {1.5, 3 * length - 1.5}},
  };
  for (const auto& [name, range] : cases) {
    SCOPED_TRACE(name);
    fs::path out = library.outputs / (std::string(name) + ".m4a");
    library.exportTo(out, {range});
    auto samples = decodeAll(out);
    ASSERT_EQ(std::int64_t(samples.size()), std::llround((range.end - range.start) * kRate));
    const std::int64_t offset = std::llround(range.start * kRate);
    auto exported = [&](double seconds) {  // seconds of the recording onto the export's frames
      return std::clamp<std::int64_t>(std::llround(seconds * kRate) - offset, 0, std::int64_t(samples.size()));
    };

    double level = 0;
    for (int s = 0; s < testing::kChirpSegmentCount; ++s) {
      std::vector<double> windows;
      for (std::int64_t at = exported(s * length); at + kWindow <= exported((s + 1) * length); at += kWindow / 2)
        windows.push_back(residual(samples, source, offset, at, at + kWindow));
      ASSERT_FALSE(windows.empty());
      std::nth_element(windows.begin(), windows.begin() + std::ptrdiff_t(windows.size() / 2), windows.end());
      level = std::max(level, windows[windows.size() / 2]);
    }
    EXPECT_LT(level, 0.02) << "the audio is shifted against its source";
    for (int s = 1; s < testing::kChirpSegmentCount; ++s) {
      std::int64_t join = exported(s * length);
      EXPECT_LE(residual(samples, source, offset, join - kJoinHalfWidth, join + kJoinHalfWidth), 3 * level)
          << "at the boundary of segment " << s;
    }
  }
}

TEST(AudioExport, RangesAreNormalizedOntoTheFrameGrid) {
  Library library;
  fs::path out = library.outputs / "grid.m4a";
  // 1.00002 s is frame 24000.48, so 24000; 2.0000209 s is frame 48000.5016, so 48001.
  library.exportTo(out, {{1.00002, 2.0000209}});
  EXPECT_EQ(probe(out)["duration_ts"], "24001");
}

TEST(AudioExport, ASegmentAFrameShorterThanItsEntryStillExports) {
  // The manifest claims 1.2 frames more than the first file holds: the piece ends past the file
  // by less than the two frames allowed, and the frame that does not exist is not written.
  Library library({}, kSegmentSeconds + 0.00005);
  fs::path out = library.outputs / "short.m4a";
  library.exportTo(out, {{29, kSegmentSeconds + 0.00005}});
  EXPECT_EQ(probe(out)["duration_ts"], std::to_string(kRate));
}

TEST(AudioExport, SpokenAudioIsEncodedNearTheTargetBitRate) {
  // The encoder's rate control overshoots on speech; the ffmpeg tool with the same setting over
  // the same segments is the yardstick for what 48 kbit/s gives.
  Library library({&testing::shortFixture(0), &testing::shortFixture(1), &testing::shortFixture(2)});
  fs::path out = library.outputs / "speech.m4a", reference = library.outputs / "reference.m4a";
  library.exportTo(out, {{0, library.manifest.durationSeconds}});
  auto info = probe(out);
  EXPECT_EQ(info["duration_ts"], std::to_string(std::llround(library.manifest.durationSeconds * kRate)));

  std::ofstream list(library.outputs / "list.txt");
  for (const auto& segment : library.manifest.segments) list << "file '" << (library.recordingFolder / segment.filename).string() << "'\n";
  list.close();
  auto made = runProcess({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "concat", "-safe", "0", "-i",
                          (library.outputs / "list.txt").string(), "-c:a", "aac", "-b:a", "48k", "-ar", "24000", "-ac",
                          "1", reference.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  double bitRate = std::stod(info["bit_rate"]), referenceRate = std::stod(probe(reference)["bit_rate"]);
  std::cerr << "bit rate " << bitRate << ", ffmpeg tool " << referenceRate << "\n";
  EXPECT_NEAR(bitRate, referenceRate, 0.05 * referenceRate);
  EXPECT_NEAR(bitRate, 48000, 0.25 * 48000);
}

TEST(AudioExport, ExportingAgainReplacesTheFile) {
  Library library;
  fs::path out = library.outputs / "again.m4a";
  library.exportTo(out, {{0, 5}});
  library.exportTo(out, {{40, 42}});
  expectTones(out, {{1, 10, 12}});
}

TEST(AudioExport, ASegmentOutsideEveryRangeIsNeitherReadNorVerified) {
  Library library;
  fs::resize_file(library.recordingFolder / "segment-0002.m4a", 100);
  fs::path out = library.outputs / "untouched.m4a";
  library.exportTo(out, {{0, 3}, {31, 33}});
  expectTones(out, {{0, 0, 3}, {1, 1, 3}});
}

// ---------------------------------------------------------------------------------------------
// Bad input and faults: the export fails with the right error, the destination keeps its old
// file, no pending file is left, and the recording's files are as they were.

enum class Expect {
  invalidAudio,
  exportFailed,
  integrity,
  cancelled,
  fileError,
  missingFolder,
  insideLibrary,
  notRegularFile,
  notComplete
};

Expect storeExpect(LocalStoreError::Case c) {
  switch (c) {
    case LocalStoreError::Case::missingOutputFolder: return Expect::missingFolder;
    case LocalStoreError::Case::destinationInsideLibrary: return Expect::insideLibrary;
    case LocalStoreError::Case::destinationNotRegularFile: return Expect::notRegularFile;
    case LocalStoreError::Case::notCompleteLocally: return Expect::notComplete;
    default: return Expect::fileError;
  }
}

void expectFailure(Expect expect, const std::function<void()>& run) {
  try {
    run();
    ADD_FAILURE() << "the export succeeded";
  } catch (const LocalStoreError& e) {
    EXPECT_EQ(expect, storeExpect(e.errorCase())) << e.what();
  } catch (const LocalAudioError& e) {
    EXPECT_EQ(expect, e.errorCase() == LocalAudioError::Case::invalidAudio ? Expect::invalidAudio : Expect::exportFailed)
        << e.what();
  } catch (const LocalIntegrityError& e) {
    EXPECT_EQ(expect, Expect::integrity) << e.what();
  } catch (const TaskCancellation&) {
    EXPECT_EQ(expect, Expect::cancelled);
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(expect, Expect::fileError) << e.what();
  }
}

struct FaultCase {
  const char* name;
  Expect expect;
  std::vector<LocalTimeRange> ranges;
  // Damages the library before the export; may change the destination.
  std::function<void(Library&, fs::path& destination)> arrange = {};
};

TEST(AudioExport, BadInputAndDamagedSegmentsLeaveEverythingAsItWas) {
  const double nan = std::nan(""), inf = INFINITY;
  auto segmentFile = [](Library& l, int s) { return l.recordingFolder / segmentFilename(s); };
  const std::vector<FaultCase> cases = {
      {"start not a number", Expect::invalidAudio, {{nan, 5}}},
      {"infinite end", Expect::invalidAudio, {{0, inf}}},
      {"negative start", Expect::invalidAudio, {{-0.5, 5}}},
      {"reversed", Expect::invalidAudio, {{5, 4}}},
      {"past the end by a millisecond", Expect::invalidAudio, {{80, 90.001}}},
      {"one bad range among good ones", Expect::invalidAudio, {{0, 5}, {6, 5}}},
      {"only an empty range", Expect::exportFailed, {{1.5, 1.5}}},
      {"no ranges", Expect::exportFailed, {}},
      {"destination folder missing", Expect::missingFolder, {{0, 5}},
       [](Library& l, fs::path& d) { d = l.outputs / "missing" / "out.m4a"; }},
      {"destination a link to a segment", Expect::insideLibrary, {{0, 5}},
       [&](Library& l, fs::path& d) {
         d = l.outputs / "link.m4a";
         fs::create_symlink(segmentFile(l, 1), d);
       }},
      // ".." after the link leads to the library root, which holds no "linked": as the file
      // system resolves it, that folder does not exist.
      {"destination a segment through a linked folder", Expect::missingFolder, {{0, 5}},
       [](Library& l, fs::path& d) {
         fs::create_directory_symlink(l.recordingFolder, l.outputs / "linked");
         d = l.outputs / "linked" / ".." / "linked" / "segment-0000.m4a";
       }},
      {"segment replaced by a link to an intact copy", Expect::invalidAudio, {{0, 5}},
       [&](Library& l, fs::path&) {
         fs::copy_file(segmentFile(l, 0), l.folder.path() / "copy.m4a");
         fs::remove(segmentFile(l, 0));
         fs::create_symlink(l.folder.path() / "copy.m4a", segmentFile(l, 0));
       }},
      {"segment replaced by a folder", Expect::invalidAudio, {{0, 5}},
       [&](Library& l, fs::path&) {
         fs::remove(segmentFile(l, 0));
         fs::create_directory(segmentFile(l, 0));
       }},
      {"segment replaced by a pipe", Expect::invalidAudio, {{0, 5}},
       [&](Library& l, fs::path&) {
         fs::remove(segmentFile(l, 0));
         ASSERT_EQ(::mkfifo(segmentFile(l, 0).c_str(), 0644), 0);
       }},
      {"segment missing", Expect::notComplete, {{0, 5}}, [&](Library& l, fs::path&) { fs::remove(segmentFile(l, 0)); }},
      {"segment truncated", Expect::invalidAudio, {{25, 35}},
       [&](Library& l, fs::path&) { fs::resize_file(segmentFile(l, 1), fs::file_size(segmentFile(l, 1)) / 2); }},
      {"segment with one bit flipped", Expect::invalidAudio, {{25, 35}},
       [&](Library& l, fs::path&) {
         std::fstream f(segmentFile(l, 1), std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(5000);
         char c = static_cast<char>(f.get() ^ 0x10);
         f.seekp(5000);
         f.put(c);
       }},
      {"manifest no longer valid", Expect::integrity, {{0, 5}},
       [](Library& l, fs::path&) { l.manifest.segments[1].sampleRate = 44100; }},
      {"recording deleted before the start", Expect::cancelled, {{0, 5}},
       [](Library& l, fs::path&) { l.builder.writeTombstoneOnly(l.id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library library;
    fs::path destination = library.outputs / "old.m4a";
    std::ofstream(library.outputs / "old.m4a") << "the previous export";
    if (c.arrange) c.arrange(library, destination);
    auto before = library.snapshot();
    expectFailure(c.expect, [&] { library.exportTo(destination, c.ranges); });
    EXPECT_EQ(files::readFile(library.outputs / "old.m4a"), "the previous export");
    EXPECT_EQ(pendingFiles(library.outputs), std::vector<std::string>{});
    EXPECT_EQ(library.snapshot(), before);
  }
}

// Every place an export could overwrite library data, or something that is not a file, is
// refused before anything is written; the recording's own exports folder and plain files (or
// links to them) outside the library are fine.
TEST(AudioExport, DestinationsThatWouldDestroyLibraryDataAreRefused) {
  struct Case {
    const char* name;
    std::optional<Expect> expect;  // nullopt: the export succeeds
    std::function<fs::path(Library&, const std::string& other)> destination;
  };
  const std::vector<Case> cases = {
      {"another recording's segment", Expect::insideLibrary,
       [](Library& l, const std::string& other) { return l.builder.store().recordDirectory(other) / segmentFilename(0); }},
      {"the recording's index", Expect::insideLibrary, [](Library& l, auto&) { return l.recordingFolder / "record.json"; }},
      {"the archive state", Expect::insideLibrary,
       [](Library& l, auto&) {
         std::ofstream(l.builder.root() / "archive-state.json") << "{}";
         return l.builder.root() / "archive-state.json";
       }},
      {"a new name at the library root", Expect::insideLibrary, [](Library& l, auto&) { return l.builder.root() / "x.m4a"; }},
      {"a new name in the recording folder", Expect::insideLibrary,
       [](Library& l, auto&) { return l.recordingFolder / "x.m4a"; }},
      {"another recording's exports folder", Expect::insideLibrary,
       [](Library& l, const std::string& other) {
         fs::path exports = l.builder.store().recordDirectory(other) / "exports";
         fs::create_directory(exports);
         return exports / "x.m4a";
       }},
      {"the index through ..", Expect::insideLibrary,
       [](Library& l, auto&) { return l.outputs / ".." / "library" / l.recordingFolder.filename() / "record.json"; }},
      {"a new name under a linked parent folder", Expect::insideLibrary,
       [](Library& l, auto&) {
         fs::create_directory_symlink(l.builder.root(), l.outputs / "lib");
         return l.outputs / "lib" / l.recordingFolder.filename() / "x.m4a";
       }},
      {"through a linked folder and ..", Expect::insideLibrary,
       [](Library& l, auto&) {
         fs::create_directory(l.recordingFolder / "exports");
         fs::create_directory_symlink(l.recordingFolder / "exports", l.outputs / "ex");
         return l.outputs / "ex" / ".." / "record.json";
       }},
      {"a device", Expect::notRegularFile, [](Library&, auto&) { return fs::path("/dev/null"); }},
      {"a pipe", Expect::notRegularFile,
       [](Library& l, auto&) {
         EXPECT_EQ(::mkfifo((l.outputs / "fifo").c_str(), 0644), 0);
         return l.outputs / "fifo";
       }},
      {"a link to a pipe", Expect::notRegularFile,
       [](Library& l, auto&) {
         EXPECT_EQ(::mkfifo((l.outputs / "fifo").c_str(), 0644), 0);
         fs::create_symlink(l.outputs / "fifo", l.outputs / "to-fifo.m4a");
         return l.outputs / "to-fifo.m4a";
       }},
      {"a folder", Expect::notRegularFile,
       [](Library& l, auto&) {
         fs::create_directory(l.outputs / "folder.m4a");
         return l.outputs / "folder.m4a";
       }},
      {"a dangling link", Expect::notRegularFile,
       [](Library& l, auto&) {
         fs::create_symlink(l.outputs / "nowhere", l.outputs / "dangling.m4a");
         return l.outputs / "dangling.m4a";
       }},
      {"the recording's own exports folder", std::nullopt,
       [](Library& l, auto&) {
         fs::create_directory(l.recordingFolder / "exports");
         return l.recordingFolder / "exports" / "whole.m4a";
       }},
      {"a link to a plain file outside", std::nullopt,
       [](Library& l, auto&) {
         std::ofstream(l.outputs / "old.m4a") << "old";
         fs::create_symlink(l.outputs / "old.m4a", l.outputs / "link.m4a");
         return l.outputs / "link.m4a";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library library({&tones().segments[0]});
    RecordingSpec otherSpec;
    otherSpec.segments = {&tones().segments[0]};
    std::string other = library.builder.add(otherSpec);
    fs::path destination = c.destination(library, other);
    auto before = library.snapshot();
    auto otherFolder = library.builder.store().recordDirectory(other);
    std::string otherSegment = files::readFile(otherFolder / segmentFilename(0));
    std::string index = files::readFile(library.recordingFolder / "record.json");
    if (c.expect) {
      expectFailure(*c.expect, [&] { library.exportTo(destination, {{0, 1}}); });
      EXPECT_EQ(library.snapshot(), before);
    } else {
      library.exportTo(destination, {{0, 1}});
      expectTones(fs::canonical(destination), {{0, 0, 1}});
    }
    EXPECT_EQ(files::readFile(otherFolder / segmentFilename(0)), otherSegment);
    EXPECT_EQ(files::readFile(library.recordingFolder / "record.json"), index);
    EXPECT_TRUE(pendingFiles(library.outputs).empty());
  }
  struct stat st{};
  ASSERT_EQ(::stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

TEST(AudioExport, SegmentsThatDoNotMatchTheirEntryAreInvalidAudio) {
  const auto& t = tones();
  const FixtureAudio longerThanFile = [&] {
    FixtureAudio f = t.segments[0];
    f.durationSeconds = kSegmentSeconds + 0.2;  // beyond the 0.1 s the file may lack
    return f;
  }();
  for (const FixtureAudio* fixture : {&t.wrongRate, &longerThanFile}) {
    SCOPED_TRACE(fixture->file.filename().string() + " " + std::to_string(fixture->durationSeconds));
    Library library({fixture, &t.segments[1]});
    expectFailure(Expect::invalidAudio, [&] { library.exportTo(library.outputs / "out.m4a", {{1, 2}}); });
    EXPECT_FALSE(fs::exists(library.outputs / "out.m4a"));
    EXPECT_EQ(pendingFiles(library.outputs), std::vector<std::string>{});
  }
}

TEST(AudioExport, CancellationByTheCallerStopsAtTheNextBuffer) {
  Library library;
  std::ofstream(library.outputs / "old.m4a") << "the previous export";
  int calls = 0;
  expectFailure(Expect::cancelled, [&] {
    library.exportTo(library.outputs / "old.m4a", {{0, 90}}, [&](double) {
      if (++calls == 3) throw TaskCancellation();
    });
  });
  EXPECT_EQ(calls, 3);
  std::stop_source stop;
  expectFailure(Expect::cancelled, [&] {
    library.exportTo(library.outputs / "old.m4a", {{0, 90}}, [&](double) { stop.request_stop(); }, stop.get_token());
  });
  EXPECT_EQ(files::readFile(library.outputs / "old.m4a"), "the previous export");
  EXPECT_EQ(pendingFiles(library.outputs), std::vector<std::string>{});
}

TEST(AudioExport, ATombstoneWrittenDuringTheExportCancelsIt) {
  // The deleting writer is another thread with its own store, as the app's archive would be;
  // the export pauses after its first buffer until the tombstone is on disk.
  Library library;
  std::ofstream(library.outputs / "old.m4a") << "the previous export";
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false, deleted = false;
  std::thread deleter([&] {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return started; });
    }
    LocalPhoneStore other(library.builder.root());
    other.writeTombstone(library.id, {}, false);
    std::lock_guard lock(mutex);
    deleted = true;
    changed.notify_all();
  });
  int calls = 0;
  expectFailure(Expect::cancelled, [&] {
    library.exportTo(library.outputs / "old.m4a", {{0, 90}}, [&](double) {
      if (++calls > 1) return;
      std::unique_lock lock(mutex);
      started = true;
      changed.notify_all();
      changed.wait(lock, [&] { return deleted; });
    });
  });
  deleter.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(files::readFile(library.outputs / "old.m4a"), "the previous export");
  EXPECT_EQ(pendingFiles(library.outputs), std::vector<std::string>{});
}

// Runs `body` in a child process and returns its exit status; the child reports through it.
int inChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    ::_exit(code);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The export in a child: 0 when it fails with the file system's "too large" or "no space" error.
int exportExpectingAFullDisk(Library& library, const fs::path& destination) {
  try {
    library.exportTo(destination, {{0, 90}});
    return 1;
  } catch (const fs::filesystem_error& e) {
    return e.code().value() == EFBIG || e.code().value() == ENOSPC ? 0 : 2;
  } catch (...) {
    return 3;
  }
}

TEST(AudioExport, AFullFileSystemLeavesTheOldFileAndNoPendingFile) {
  Library library;
  const fs::path destination = library.outputs / "old.m4a";
  std::ofstream(destination) << "the previous export";
  int status = inChild([&] {
    // A file-size limit stands in for a full disk; the signal would otherwise end the process.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    return exportExpectingAFullDisk(library, destination);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(files::readFile(destination), "the previous export");
  EXPECT_EQ(pendingFiles(library.outputs), std::vector<std::string>{});
}

TEST(AudioExport, AFullTmpfsLeavesTheOldFileAndNoPendingFile) {
  Library library;
  const fs::path small = library.folder.path() / "small";
  fs::create_directory(small);
  // The mount lives in the child's own mount namespace, so the child checks the result itself.
  int status = inChild([&] {
    if (::unshare(CLONE_NEWNS) != 0) return 20;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 20;
    if (::mount("sonvella-test", small.c_str(), "tmpfs", 0, "size=128k") != 0) return 20;
    const fs::path destination = small / "old.m4a";
    std::ofstream(destination) << "the previous export";
    int result = exportExpectingAFullDisk(library, destination);
    if (result == 0 && files::readFile(destination) != "the previous export") result = 4;
    if (result == 0 && !pendingFiles(small).empty()) result = 5;
    return result;
  });
  if (status == 20) GTEST_SKIP() << "this machine does not allow mounting a tmpfs in a private mount namespace";
  EXPECT_EQ(status, 0) << "1: succeeded, 2: other file error, 3: other error, 4: old file changed, 5: pending file left";
}

}  // namespace
}  // namespace sonvella
