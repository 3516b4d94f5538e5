/*
 * Builds recording libraries on disk for tests out of a small set of fixture audio files. The
 * fixtures are loaded once per process, and manifestFor turns a spec into a manifest carrying
 * their digests, sizes and durations. From there add takes one of two routes: through the store's
 * intake, revision by revision, or, for linked audio, through addDirectly, which writes files and
 * record itself. The remaining methods delete recordings, locate their files or rename their
 * folders.
 */
#include "tests/library-builder/library_builder.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <mutex>
#include <stdexcept>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"

namespace sonvella::testing {
namespace fs = std::filesystem;

namespace {

// An environment variable that is set but empty counts as unset, so the compiled-in folder is
// used.
fs::path fixtureFolder() {
  const char* override = std::getenv("SONVELLA_FIXTURE_AUDIO");
  if (override && *override) return override;
  return SONVELLA_FIXTURE_AUDIO_DIR;
}

// Order in fixtures.json matters: the last entry serves as the long fixture, the others as short
// ones. Size and digest are taken from the audio file itself, while the duration is trusted from
// the list.
std::vector<FixtureAudio> loadFixtures() {
  fs::path folder = fixtureFolder();
  auto list = parseJson(files::readFile(folder / "fixtures.json"));
  std::vector<FixtureAudio> fixtures;
  for (const auto& item : list) {
    FixtureAudio fixture;
    fixture.file = folder / required<std::string>(item, "file");
    fixture.durationSeconds = required<double>(item, "durationSeconds");
    fixture.byteCount = static_cast<std::int64_t>(fs::file_size(fixture.file));
    fixture.sha256 = sha256FileHex(fixture.file);
    fixtures.push_back(fixture);
  }
  // shortFixture divides by the count minus one, so a single fixture would mean a modulo by zero.
  if (fixtures.size() < 2) throw std::runtime_error("fixture audio missing in " + folder.string());
  return fixtures;
}

// Hard links save the space of large libraries; a file takes at most about 65000 links, so
// after a failed link the copy made instead becomes the next link source.
void placeFile(const fs::path& source, const fs::path& target, bool link) {
  // Kept across calls and builders, keyed by the original fixture. If the current link source has
  // been deleted along with its library, linking fails too, and the fresh copy made from the
  // original takes its place.
  static std::map<fs::path, fs::path> linkSources;
  // Neither a hard link nor a plain copy_file replaces an existing file.
  fs::remove(target);
  if (!link) {
    fs::copy_file(source, target);
    return;
  }
  auto [it, inserted] = linkSources.emplace(source, source);
  std::error_code ec;
  fs::create_hard_link(it->second, target, ec);
  if (!ec) return;
  fs::copy_file(source, target);
  it->second = target;
}

}  // namespace

const std::vector<FixtureAudio>& fixtureAudio() {
  static std::once_flag once;
  static std::vector<FixtureAudio> fixtures;
  // If loading throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] { fixtures = loadFixtures(); });
  return fixtures;
}

const FixtureAudio& shortFixture(size_t n) {
  const auto& all = fixtureAudio();
  // Leaves out the last, long fixture and wraps around: with four fixtures, n = 0, 1, 2, 3 gives
  // entries 0, 1, 2, 0.
  return all[n % (all.size() - 1)];
}

const FixtureAudio& longFixture() { return fixtureAudio().back(); }

LibraryBuilder::LibraryBuilder(const fs::path& root) : store_(root) {}

LocalManifest LibraryBuilder::manifestFor(const RecordingSpec& spec, const std::string& id) {
  std::vector<const FixtureAudio*> audio = spec.segments;
  // add and addDirectly repeat this default because they look audio up by segment index; all three
  // lists must stay the same.
  if (audio.empty()) audio = {&shortFixture(0), &shortFixture(1), &shortFixture(2)};
  LocalManifest manifest;
  manifest.id = id;
  manifest.recordedAt = spec.recordedAt;
  manifest.timeZoneIdentifier = spec.timeZoneIdentifier;
  manifest.finalized = spec.finalized;
  manifest.interrupted = spec.interrupted;
  // One revision per segment, which lets add use the number below for its earlier manifest: three
  // segments give revisions 2 and 3.
  manifest.revision = static_cast<std::int64_t>(audio.size());
  for (size_t i = 0; i < audio.size(); ++i) {
    LocalSegment segment;
    segment.index = static_cast<std::int64_t>(i);
    segment.filename = segmentFilename(segment.index);
    segment.sha256 = audio[i]->sha256;
    segment.durationSeconds = audio[i]->durationSeconds;
    segment.byteCount = audio[i]->byteCount;
    manifest.segments.push_back(segment);
    manifest.durationSeconds += segment.durationSeconds;
  }
  if (spec.spans) {
    std::vector<LocalCaptureSpan> spans;
    for (const auto& s : *spec.spans) spans.push_back({s.mediaStart, s.mediaEnd, s.startedAt, s.timeZoneIdentifier});
    manifest.captureSpans = spans;
  } else if (!spec.noSpans) {
    // Without spans in the spec, one span covers the whole recording, so the durations must be
    // summed before this point. With noSpans the field stays unset.
    manifest.captureSpans = std::vector<LocalCaptureSpan>{
        {0, manifest.durationSeconds, spec.recordedAt, spec.timeZoneIdentifier}};
  }
  return manifest;
}

std::string LibraryBuilder::add(const RecordingSpec& spec) {
  std::string id = spec.id ? *spec.id : makeUUID();
  LocalManifest manifest = manifestFor(spec, id);
  if (spec.linkAudio) return addDirectly(spec, manifest);

  // As the archive takes a recording in: an earlier, unfinalized revision with the first half
  // of the segments, the segment files in shuffled order, the last revision, the confirmation.
  LocalManifest early = manifest;
  early.revision = manifest.revision - 1;
  early.finalized = false;
  early.interrupted = false;
  // Integer division: three segments leave one here, and a single segment leaves none.
  early.segments.resize(manifest.segments.size() / 2);
  early.durationSeconds = 0;
  for (const auto& segment : early.segments) early.durationSeconds += segment.durationSeconds;
  // Empties a span list that is present but leaves an absent one absent, so a noSpans recording
  // has none in either revision.
  if (early.captureSpans) early.captureSpans = std::vector<LocalCaptureSpan>{};
  store_.intake().acceptManifest(early);

  std::vector<const FixtureAudio*> audio = spec.segments;
  if (audio.empty()) audio = {&shortFixture(0), &shortFixture(1), &shortFixture(2)};
  std::vector<LocalSegment> arriving;
  for (const auto& segment : manifest.segments)
    if (!spec.missing.count(segment.index)) arriving.push_back(segment);
  // Seeded from the id, so a fixed id repeats its arrival order under the same standard library.
  std::shuffle(arriving.begin(), arriving.end(), std::mt19937(static_cast<unsigned>(std::hash<std::string>()(id))));
  // Handed over as the archive does: through the library's download folder, the one place
  // inside the library intake takes files from.
  fs::path incoming = store_.root() / "incoming";
  fs::create_directories(incoming);
  for (const auto& segment : arriving) {
    fs::path file = incoming / (makeUUID() + "-" + segment.filename);
    // Intake gets a copy of its own, since the fixture is shared by other recordings.
    fs::copy_file(audio[static_cast<size_t>(segment.index)]->file, file);
    store_.intake().receiveSegment(segment, id, std::nullopt, file);
  }
  std::error_code leftBehind;
  fs::remove(incoming, leftBehind);  // only when empty

  store_.intake().acceptManifest(manifest);
  // Confirmation is attempted only for a finalized recording with nothing missing; a refusal then
  // fails the test setup at once.
  if (spec.receipt && spec.finalized && spec.missing.empty() && !store_.intake().confirmRecording(id))
    throw std::runtime_error("recording " + id + " did not complete");
  if (spec.customTitle) store_.setCustomTitle(id, spec.customTitle);
  if (spec.released) store_.localCopy().releaseLocalAudio(id);
  return id;
}

// Fills in by hand the record that intake would otherwise build up, with one timestamp for all
// receipts.
std::string LibraryBuilder::addDirectly(const RecordingSpec& spec, const LocalManifest& manifest) {
  const std::string& id = manifest.id;
  std::string receivedAt = formatTimestamp(now());
  LocalPhoneRecording record;
  record.id = id;
  record.manifest = manifest;
  record.customTitle = spec.customTitle;
  fs::path folder = store_.recordDirectory(id);
  makeLibraryDirectory(folder);
  std::vector<const FixtureAudio*> audio = spec.segments;
  if (audio.empty()) audio = {&shortFixture(0), &shortFixture(1), &shortFixture(2)};
  for (const auto& segment : manifest.segments) {
    // A missing segment stays listed in the manifest but gets no file, received entry or receipt.
    if (spec.missing.count(segment.index)) continue;
    // A released recording keeps its received entries and receipts, only without audio in the
    // folder.
    if (!spec.released) placeFile(audio[static_cast<size_t>(segment.index)]->file, folder / segment.filename, spec.linkAudio);
    record.received[segment.index] = segment;
    record.segmentReceipts[segment.index] =
        LocalSegmentReceipt{id, segment.index, segment.sha256, segment.byteCount, receivedAt, std::nullopt};
  }
  if (spec.receipt && spec.finalized && spec.missing.empty())
    record.receipt = LocalRecordingReceipt{id, manifestDigest(manifest), receivedAt};
  if (spec.released) record.localCopyReleased = true;
  // Saved after the loop, so the record appears once its audio is in place.
  store_.saveRecord(record);
  return id;
}

// Takes both steps of a deletion, the tombstone first; writeTombstoneOnly leaves out the
// completing one.
void LibraryBuilder::remove(const std::string& id) {
  store_.writeTombstone(id, {}, true);
  store_.completeLocalDeletion(id);
}

void LibraryBuilder::writeTombstoneOnly(const std::string& id) { store_.writeTombstone(id, {}, false); }

fs::path LibraryBuilder::recordFile(const std::string& id) const { return store_.recordDirectory(id) / "record.json"; }

fs::path LibraryBuilder::segmentFile(const std::string& id, std::int64_t index) const {
  return store_.recordDirectory(id) / segmentFilename(index);
}

// Returns the new path because recordFile and segmentFile ask the store for the folder and know
// nothing of the rename.
fs::path LibraryBuilder::renameFolderToUpperCase(const std::string& id) {
  fs::path from = store_.recordDirectory(id);
  fs::path to = store_.root() / toUpperASCII(from.filename().string());
  fs::rename(from, to);
  return to;
}

}  // namespace sonvella::testing
