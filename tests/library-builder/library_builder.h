#pragma once
// Builds recording libraries for tests, benchmarks and the demo through the library's own intake
// (acceptManifest, receiveSegment, confirmRecording), with real AAC segment files synthesized from
// speech (see make-fixture-audio), so every library is one that intake could have produced.
//
// C++ tests link `sonvella_tests_library_builder`:
//   sonvella::testing::LibraryBuilder builder(folder);
//   RecordingSpec spec;                      // defaults: 3 spoken segments, finalized, receipt
//   spec.recordedAt = "2026-03-01T23:30:00.000Z";
//   spec.missing = {1};                      // listed in the manifest, file not present
//   std::string id = builder.add(spec);
//
// Scripts use the program build/bin/sonvella-make-library:
//   sonvella-make-library --preset demo --output DIR
//       a few recordings of speech: one across midnight, one still missing a segment, one that
//       moves from Asia/Shanghai to Europe/London, one interrupted, one deleted
//   sonvella-make-library --preset list --count N [--segments M] --output DIR
//       N finalized recordings of M (default 12) five-minute segments, one per hour backwards
//       from 2026-03-01; segment files are hard links to one fixture file and the index is
//       written directly (the fast path: thousands of recordings)
//   sonvella-make-library --preset long --output DIR
//       one 10-hour recording of 120 five-minute segment files (copies of one fixture file),
//       through intake like demo
// It prints {"root": DIR, "recordings": [{"id", "recordedAt", "segmentCount", ...}]} as JSON.
// The output folder may exist; the library is added to it. The fixture audio folder is the
// build tree's, or SONVELLA_FIXTURE_AUDIO when set.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "recording-library/phone_store.h"

namespace sonvella::testing {

struct FixtureAudio {
  std::filesystem::path file;
  std::string sha256;
  std::int64_t byteCount = 0;
  double durationSeconds = 0;
};

// The spoken clips (a few seconds each), then the five-minute segment, last.
const std::vector<FixtureAudio>& fixtureAudio();
const FixtureAudio& shortFixture(size_t n);  // n-th spoken clip, cycling
const FixtureAudio& longFixture();           // 300 s, about 2 MB

struct SpanSpec {
  double mediaStart = 0;
  double mediaEnd = 0;
  std::string startedAt;
  std::string timeZoneIdentifier;
};

struct RecordingSpec {
  std::optional<std::string> id;  // default: a new lower-case UUID
  std::string recordedAt = "2026-03-01T01:00:00.000Z";
  std::string timeZoneIdentifier = "Asia/Shanghai";
  // Segment audio, one fixture per segment; default: three spoken clips.
  std::vector<const FixtureAudio*> segments;
  // Default: one span over the whole audio from recordedAt in timeZoneIdentifier. Set
  // `noSpans` for a manifest without capture spans.
  std::optional<std::vector<SpanSpec>> spans;
  bool noSpans = false;
  std::set<std::int64_t> missing;  // in the manifest, never received, no file
  bool finalized = true;
  bool interrupted = false;
  bool receipt = true;  // only when finalized and nothing is missing
  bool released = false;  // local copy released: files removed, flag set
  std::optional<std::string> customTitle;
  // The fast path for large benchmark libraries: the index is written directly and segment files
  // are hard links to the fixture. Otherwise the recording goes through intake.
  bool linkAudio = false;
};

class LibraryBuilder {
 public:
  explicit LibraryBuilder(const std::filesystem::path& root);

  LocalPhoneStore& store() { return store_; }
  const std::filesystem::path& root() const { return store_.root(); }

  // Takes the recording in as the archive would (manifest revisions, segments in shuffled order,
  // confirmation, then title and release), or directly with `linkAudio`; returns its id.
  std::string add(const RecordingSpec& spec);
  // The manifest that add() would store for the spec and id.
  static LocalManifest manifestFor(const RecordingSpec& spec, const std::string& id);

  // Tombstone and folder removal, as the app deletes a recording.
  void remove(const std::string& id);
  // Tombstone only, as a crash right after it leaves the library.
  void writeTombstoneOnly(const std::string& id);
  std::filesystem::path recordFile(const std::string& id) const;
  std::filesystem::path segmentFile(const std::string& id, std::int64_t index) const;
  // Renames the recording's folder to its upper-case name; returns the new folder.
  std::filesystem::path renameFolderToUpperCase(const std::string& id);

 private:
  std::string addDirectly(const RecordingSpec& spec, const LocalManifest& manifest);

  LocalPhoneStore store_;
};

}  // namespace sonvella::testing
