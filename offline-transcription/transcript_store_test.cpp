// The shared transcript store: jobs of any client take what was transcribed before, damaged
// entries are made again, simultaneous starts share one job, maintenance keeps no words of
// deleted audio.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "foundation/json_decode.h"
#include "offline-transcription/transcript_store.h"
#include "tests/support/job_test_fixture.h"

namespace sonvella::testing {
namespace {

namespace fs = std::filesystem;
using Status = BridgeJobStatus;

// Only the variant differs between "a" and "b", so two fingerprints can share a model ID and still
// have separate store folders.
TranscriptFingerprint testFingerprint(const std::string& variant = "a") {
  return {kTranscriptionModelID, {{"engine", "scripted"}, {"variant", variant}}};
}

// The coordinator and the scripted transcriber get the same fingerprint, so what a worker stores
// is what a later startJob looks up.
class StoreTest : public JobFixture {
 protected:
  void SetUp() override {
    JobFixture::SetUp();
    coordinator->useTranscriptStore(testFingerprint());
    transcriber.fingerprintValue = testFingerprint();
    // Segments with awkward offsets, so any loss in moving them in and out of the store shows.
    transcriber.script = [](const BridgeAudioFile& file, auto&) {
      std::vector<BridgeTranscriptSegment> out;
      for (int i = 0; i < 3; ++i) {
        // In a recording of 30-second files, file 1 yields starts at 30.07, 30.17 and 30.27. Each
        // segment lasts 0.09 s, so none overlaps the next.
        double start = file.startSeconds + i * 0.1 + 0.07;
        out.push_back({file.index, start, start + 0.09, "第 " + std::to_string(file.index) + " 段 " + std::to_string(i),
                       -0.31, 0.02, false});
      }
      return out;
    };
  }

  // Every segment of the job, read page by page with a small limit.
  std::vector<BridgeTranscriptPage> pages(BridgeTranscriptionCoordinator& c, const std::string& jobID) {
    // With three segments per file and four per page, page boundaries fall inside files, so
    // cursors that point into the middle of a checkpoint are exercised too.
    std::vector<BridgeTranscriptPage> out;
    std::optional<std::string> cursor;
    do {
      out.push_back(c.readTranscript(jobID, cursor, 4));
      cursor = out.back().nextCursor;
    } while (cursor);
    return out;
  }

  // Builds a second client on the same state root and recordings. The configuration is read at the
  // time of the call, so a test that changes it must do so first.
  std::shared_ptr<BridgeTranscriptionCoordinator> otherClient(const std::string& client) {
    grantClient(client);
    services.push_back(std::make_unique<BridgeService>(configuration, client, credentialOf(client)));
    auto other = std::make_shared<BridgeTranscriptionCoordinator>(*services.back(), recordings);
    other->useTranscriptStore(testFingerprint());
    return other;
  }

  // An entry is named by the digest and byte count of the audio alone. Neither recording, index
  // nor client takes part, which is why jobs can share it.
  fs::path entryPath(const BridgeAudioFile& file) const {
    return TranscriptStore(configuration.stateRoot, testFingerprint()).folder() /
           (storedAudioKey(file.sha256, file.byteCount) + ".json");
  }

  ScriptedTranscriber transcriber;
  // Owned through pointers, so adding a service does not move the ones that existing coordinators
  // were built on.
  std::vector<std::unique_ptr<BridgeService>> services;
};

TEST_F(StoreTest, AnotherClientsJobOfATranscribedRecordingIsCompleteAtOnceWithTheSameTranscript) {
  auto recording = addRecording(4, 31.3);
  auto first = coordinator->startJob(recording.id);
  ASSERT_EQ(runWorker(first.id, transcriber), "");
  ASSERT_EQ(transcriber.calls.size(), 4u);

  // Configured with a worker that cannot start: the job must not need one.
  configuration.executableURL.reset();
  auto other = otherClient("claude");
  // loadJob refuses the first client's job, so startJob creates another one, fills all four files
  // from the store and returns before it would launch a worker.
  auto second = other->startJob(recording.id);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(second.clientID, "claude");
  EXPECT_EQ(second.status, Status::complete);
  EXPECT_TRUE(second.isFinished());
  EXPECT_DOUBLE_EQ(second.coveredSeconds, recording.durationSeconds);

  auto a = pages(*coordinator, first.id);
  auto b = pages(*other, second.id);
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), 3u);  // 12 segments, 4 a page
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].segments, b[i].segments) << "page " << i;
    EXPECT_EQ(a[i].complete, b[i].complete);
  }
  EXPECT_TRUE(b.back().complete);
  // Still the four calls of the first job: the second one transcribed nothing.
  EXPECT_EQ(transcriber.calls.size(), 4u);
}

TEST_F(StoreTest, TheSameAudioElsewhereInARecordingReadsAtItsOwnPlace) {
  auto original = addRecording(2, 30);
  auto first = coordinator->startJob(original.id);
  ASSERT_EQ(runWorker(first.id, transcriber), "");

  // A recording that holds file 1's audio as its first file, and one new file.
  auto copy = addRecording(2, 30);
  // Digest and byte count together form the store key, so both must be copied for file 0 to find
  // the entry of the original's file 1. Its index and start time remain its own.
  copy.audio[0].sha256 = original.audio[1].sha256;
  copy.audio[0].byteCount = original.audio[1].byteCount;
  recordings->put(copy);
  auto job = coordinator->startJob(copy.id);
  EXPECT_EQ(job.status, Status::queued);
  EXPECT_EQ(job.completedIndices, (std::set<std::int64_t>{0}));
  auto page = coordinator->readTranscript(job.id, std::nullopt, 200);
  auto firstPage = coordinator->readTranscript(first.id, std::nullopt, 200);
  ASSERT_EQ(page.segments.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& moved = page.segments[i];
    // Each file has three segments, so 3 to 5 belong to the original's file 1. A start of 30.07
    // there must read as 0.07 here; the tolerance allows for rounding in the subtraction.
    const auto& from = firstPage.segments[3 + i];
    EXPECT_EQ(moved.sourceIndex, 0);
    EXPECT_EQ(moved.text, from.text);
    EXPECT_NEAR(moved.startSeconds, from.startSeconds - 30, 1e-9);
  }

  // The worker transcribes only the file the store lacks.
  transcriber.calls.clear();
  ASSERT_EQ(runWorker(job.id, transcriber), "");
  EXPECT_EQ(transcriber.calls, (std::vector<std::int64_t>{1}));
}

// Each round spoils only the entry of file 1. File 0 must still come from the store, which shows
// that one bad entry does not discard the others.
TEST_F(StoreTest, DamagedEntriesAreNeverServedAndAreMadeAgain) {
  struct Damage {
    const char* name;
    std::function<void(const fs::path&)> apply;
  };
  const std::vector<Damage> damages = {
      {"cut short", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
      {"text changed",
       [](const fs::path& p) {
         auto text = files::readFile(p);
         auto at = text.find("段");
         // Both characters take three bytes in UTF-8, so the file keeps its length and stays
         // well-formed JSON. Only the content gives the change away.
         text.replace(at, 3, "句");
         files::writeFileAtomically(p, text, 0600);
       }},
      {"entry of other audio",
       [](const fs::path& p) {
         auto entry = parseJson(files::readFile(p));
         // A well-formed digest of the right length, so the entry must be refused for naming other
         // audio and not for its format.
         entry["sha256"] = std::string(64, 'a');
         files::writeFileAtomically(p, writeJson(entry, kStateFileJson), 0600);
       }},
      {"segment past the file",
       [](const fs::path& p) {
         auto entry = parseJson(files::readFile(p));
         // The files last 30 seconds, so this end time cannot lie inside one.
         entry["segments"][0]["endSeconds"] = 999.0;
         files::writeFileAtomically(p, writeJson(entry, kStateFileJson), 0600);
       }},
      {"symbolic link",
       [](const fs::path& p) {
         // The link leads to the intact entry, so being a link is the only thing wrong with it.
         fs::rename(p, p.string() + ".real");
         fs::create_symlink(p.string() + ".real", p);
       }},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    auto recording = addRecording(2, 30);
    auto first = coordinator->startJob(recording.id);
    ASSERT_EQ(runWorker(first.id, transcriber), "");
    damage.apply(entryPath(recording.audio[1]));

    // otherClient adds a service on each call, so the size gives a fresh name every time: client-0
    // and client-1 in the first round, client-2 and client-3 in the next.
    auto other = otherClient("client-" + std::to_string(services.size()));
    auto job = other->startJob(recording.id);
    EXPECT_EQ(job.status, Status::queued);
    EXPECT_EQ(job.completedIndices, (std::set<std::int64_t>{0}));

    transcriber.calls.clear();
    // The job belongs to the other client, so that client's coordinator has to run the worker.
    ASSERT_NO_THROW(other->runWorker(job.id, transcriber));
    EXPECT_EQ(transcriber.calls, (std::vector<std::int64_t>{1}));
    // Six segments make pages of four and two. The last page therefore holds segments 4 and 5,
    // both from the file that was transcribed again.
    EXPECT_EQ(pages(*other, job.id).back().segments, pages(*coordinator, first.id).back().segments);
    // Made again: the next client reads it whole.
    EXPECT_TRUE(otherClient("client-" + std::to_string(services.size()))->startJob(recording.id).isFinished());
  }
}

TEST_F(StoreTest, EntriesArePrivateAndNothingIsStoredWithoutAFingerprint) {
  auto recording = addRecording(1, 30);
  auto job = coordinator->startJob(recording.id);
  ASSERT_EQ(runWorker(job.id, transcriber), "");
  struct stat st{};
  ASSERT_EQ(::stat(entryPath(recording.audio[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Walks up from the entry's folder and stops before the state root, so each folder in between is
  // checked.
  for (fs::path folder = entryPath(recording.audio[0]).parent_path(); folder != configuration.stateRoot;
       folder = folder.parent_path()) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }

  // A transcriber that cannot say what made its text (no prepared model) stores nothing.
  auto unnamed = addRecording(1, 30);
  // No fingerprintValue is set here, unlike on the fixture's transcriber.
  ScriptedTranscriber plain;
  auto other = coordinator->startJob(unnamed.id);
  ASSERT_EQ(runWorker(other.id, plain), "");
  EXPECT_FALSE(fs::exists(entryPath(unnamed.audio[0])));
}

// The first start to get jobs.lock saves a job; the other eleven find it through loadJob and
// return the same id.
TEST_F(StoreTest, SimultaneousStartsShareOneJob) {
  auto recording = addRecording(2, 30);
  constexpr int kStarts = 12;
  std::vector<std::string> ids(kStarts);
  std::vector<std::thread> threads;
  // Each start opens the locks afresh, as separate processes would.
  for (int i = 0; i < kStarts; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element, so the vector needs no lock.
    threads.emplace_back([&, i] {
      auto own = std::make_shared<BridgeTranscriptionCoordinator>(*service, recordings);
      ids[i] = own->startJob(recording.id).id;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Equal ids alone would not reveal a surplus job folder, so the folders are counted as well.
  EXPECT_EQ(files::listFolderNames(configuration.stateRoot / "jobs").size(), 1u);
}

TEST_F(StoreTest, MaintenanceKeepsOnlyWordsOfAudioTheLibraryHasAndOfTheCurrentModel) {
  const auto root = configuration.stateRoot;
  TranscriptStore current(root, testFingerprint());
  TranscriptStore older(root, testFingerprint("b"));
  TranscriptStore otherModel(root, {"another-model", {}});
  // The tag stands in for the audio content: the size is fixed, so keys differ only by digest.
  auto file = [](const std::string& tag) {
    return BridgeAudioFile{0, "/unused", sha256Hex(tag), 1000, 0, 30, "audio/mp4"};
  };
  // The files made here share index 0 and the same times, so segments made for one fit the others.
  auto segments = ScriptedTranscriber::evenSegments(file("x"), 2);
  for (const char* tag : {"kept", "deleted"}) current.put(file(tag), segments);
  older.put(file("kept"), segments);
  otherModel.put(file("kept"), segments);

  // Four entries exist and only "kept" is live. The first pass removes two: "deleted" from the
  // current store and the other model's "kept".
  std::set<std::string> live = {storedAudioKey(sha256Hex("kept"), 1000)};
  // Without knowing the current fingerprint, only another model's words go.
  EXPECT_EQ(TranscriptStore::removeUnused(root, live, std::nullopt), 2);
  EXPECT_TRUE(current.find(file("kept")));
  EXPECT_FALSE(current.find(file("deleted")));
  EXPECT_TRUE(older.find(file("kept")));
  EXPECT_FALSE(fs::exists(otherModel.folder()));

  EXPECT_EQ(TranscriptStore::usage(root, current.fingerprintDigest()).otherFingerprints, 1);
  // Given the current digest, the older variant's entry goes too, although its audio is still
  // live.
  EXPECT_EQ(TranscriptStore::removeUnused(root, live, current.fingerprintDigest()), 1);
  EXPECT_FALSE(fs::exists(older.folder()));
  auto usage = TranscriptStore::usage(root, current.fingerprintDigest());
  EXPECT_EQ(usage.entries, 1);
  EXPECT_EQ(usage.otherFingerprints, 0);
  EXPECT_GT(usage.bytes, 0);
}

}  // namespace
}  // namespace sonvella::testing
