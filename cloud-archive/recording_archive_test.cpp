/*
 * Runs whole journeys of recordings from a phone library through a cloud into a computer's
 * library, and checks what lies on disk at the end as well as which error is raised. A test adds a
 * recording to the phone and syncs the phone, often damages something in the cloud or on the
 * computer, then syncs the computer and looks at the store, the report and the saved state. Both
 * archives share one cloud database, and cloud_ changes it without their knowledge. The order
 * matters: the computer sees nothing until the phone has synced, and most operations need a first
 * sync that binds the account. The last tests check the sorting of errors and the state file by
 * themselves, without a cloud.
 */
#include "cloud-archive/recording_archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <future>
#include <thread>

#include "foundation/cancellation.h"
#include "foundation/json_decode.h"
#include "recording-library/library_writer_lock.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "platform/cloud/local_cloud_database.h"
#include "recording-library/audio_export.h"
#include "recording-library/record_limits.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/archive_clouds.h"
#include "tests/support/gated_archive_transport.h"

namespace sonvella {
namespace {

namespace fs = std::filesystem;
using testing::LibraryBuilder;
using testing::RecordingSpec;
using testing::ArchiveCloudBackend;
using testing::GatedArchiveTransport;

// Each case runs against both clouds, with the verification memory on and off.
class RecordingArchiveTest : public ::testing::TestWithParam<std::tuple<ArchiveCloudBackend, bool>> {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("recording-archive-" + makeUUID());
    fs::create_directories(folder_);
    clouds_ = testing::makeArchiveCloud(std::get<0>(GetParam()), folder_ / "cloud",
                                        fs::path(SONVELLA_BIN_DIR) / "sonvella-cloud-server");
    cloud_ = clouds_->direct;
    phoneBuilder_ = std::make_unique<LibraryBuilder>(folder_ / "phone");
    receiver_ = std::make_unique<LocalPhoneStore>(folder_ / "computer");
    phone_ = makeArchive(phoneBuilder_->store(), RecordingArchive::Role::phone);
    computer_ = makeArchive(*receiver_, RecordingArchive::Role::receiver);
  }
  // Both archives go before the cloud their transports use, and the folder is removed last because
  // the cloud and both libraries lie in it.
  void TearDown() override {
    phone_.reset();
    computer_.reset();
    clouds_.reset();
    fs::remove_all(folder_);
  }

  // Without a transport the archive gets a plain one whose downloads go to the given store's own
  // folder. Tests that count or hold requests pass a wrapped one and still get the verification
  // setting of the running case.
  std::unique_ptr<RecordingArchive> makeArchive(LocalPhoneStore& store, RecordingArchive::Role role,
                                                std::shared_ptr<RecordingArchiveTransport> transport = nullptr) {
    if (!transport)
      transport = std::make_shared<CloudKitArchiveTransport>(clouds_->database, RecordingArchive::downloadFolder(store));
    RecordingArchive::Options options;
    options.verificationMemory = std::get<1>(GetParam());
    return std::make_unique<RecordingArchive>(store, transport, role, options);
  }

  // A finalized recording on the phone, uploaded.
  std::string phoneRecords(RecordingSpec spec = {}) {
    std::string id = phoneBuilder_->add(spec);
    phone_->sync();
    return id;
  }

  // Reads the file itself, so that a comparison does not depend on what the record says about it.
  std::string segmentBytes(LocalPhoneStore& store, const std::string& id, std::int64_t index) {
    return files::readFile(store.recordDirectory(id) / segmentFilename(index));
  }

  // Checks the case and not just the type, since one type carries very different causes. Any other
  // exception passes through and fails the test, so LocalIntegrityError needs a handler of its
  // own.
  template <class F>
  void expectArchiveError(ArchiveError::Case expected, F&& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const ArchiveError& error) {
      EXPECT_EQ(error.errorCase(), expected) << error.what();
    }
  }

  // Rewrites the cloud's payload of a recording behind the archive's back.
  void editCloudPayload(const std::string& id, const std::function<void(nlohmann::json&)>& edit) {
    const std::string zone = CloudKitArchiveTransport::kZoneName;
    // The fetched record is changed and saved back whole, so its other fields stay as the phone
    // wrote them and the payload is the only difference.
    auto record = cloud_->fetchRecord(zone, CloudKitArchiveTransport::recordingRecordName(id), {});
    nlohmann::json payload = parseJson(record.bytesField("payload")->data);
    edit(payload);
    record.fields["payload"] = cloud::CloudBytes{archivePayload(payload)};
    cloud_->saveRecord(zone, record, {});
  }
  // The new asset is valid in itself, so the cloud accepts and serves it. Only a comparison with
  // the digest in the recording's manifest can tell that these are not the segment's bytes.
  void replaceCloudAsset(const std::string& id, std::int64_t index, const fs::path& file) {
    const std::string zone = CloudKitArchiveTransport::kZoneName;
    auto record = cloud_->fetchRecord(zone, CloudKitArchiveTransport::segmentRecordName(id, segmentFilename(index)), {});
    record.fields["audio"] = cloud::CloudAsset{file, {}, std::nullopt};
    cloud_->saveRecord(zone, record, {});
  }
  std::unique_ptr<LocalPhoneStore> newComputer(const std::string& name) {
    return std::make_unique<LocalPhoneStore>(folder_ / name);
  }

  fs::path folder_;
  std::unique_ptr<testing::ArchiveCloud> clouds_;
  // The cloud's database itself, for changes made behind the archive's back.
  std::shared_ptr<cloud::LocalCloudDatabase> cloud_;
  std::unique_ptr<LibraryBuilder> phoneBuilder_;
  std::unique_ptr<LocalPhoneStore> receiver_;
  // Declared after the stores they are made on, so they would be destroyed before them even
  // without TearDown.
  std::unique_ptr<RecordingArchive> phone_;
  std::unique_ptr<RecordingArchive> computer_;
};

TEST_P(RecordingArchiveTest, RecordingsTravelFromThePhoneIntactWithTheirTitles) {
  RecordingSpec titled;
  titled.customTitle = "周一例会";
  std::string a = phoneRecords(titled);
  std::string b = phoneRecords();
  RecordingSpec unfinished;
  // Neither finalized nor with a receipt, as while the phone is still recording. The phone's sync
  // must pass over it, and so nothing of it may show up on the computer.
  unfinished.finalized = false;
  unfinished.receipt = false;
  std::string recording = phoneBuilder_->add(unfinished);
  phone_->sync();

  computer_->sync();
  for (const auto& id : {a, b}) {
    LocalPhoneRecording record = receiver_->loadRecord(id);
    EXPECT_TRUE(isCompleteLocally(record)) << id;
    EXPECT_EQ(record.localCopyReleased, false) << "the archive stores the mark as false";
    // The digests are computed anew from the files, so the check does not rest on
    // isCompleteLocally or on the verification memory.
    for (const auto& segment : record.manifest->segments)
      EXPECT_EQ(fileDigest(receiver_->recordDirectory(id) / segment.filename), segment.sha256);
  }
  EXPECT_EQ(receiver_->loadRecord(a).customTitle, "周一例会");
  EXPECT_FALSE(receiver_->loadRecord(b).customTitle);
  EXPECT_FALSE(fs::exists(receiver_->recordDirectory(recording))) << "a recording still in progress is not taken";
  ASSERT_TRUE(computer_->state().account);
  EXPECT_TRUE(computer_->state().uploadedSegments.empty()) << "the receiver keeps no upload sets";
  EXPECT_TRUE(computer_->state().lastCompletedAt);

  // Titles follow the phone: changed, then removed.
  phoneBuilder_->store().setCustomTitle(a, std::string("改过的标题"));
  phone_->sync();
  computer_->sync();
  EXPECT_EQ(receiver_->loadRecord(a).customTitle, "改过的标题");
  phoneBuilder_->store().setCustomTitle(a, std::nullopt);
  phone_->sync();
  computer_->sync();
  EXPECT_FALSE(receiver_->loadRecord(a).customTitle);
}

TEST_P(RecordingArchiveTest, ADeletionOnThePhoneLeavesATombstoneAndNoFolder) {
  std::string id = phoneRecords();
  computer_->sync();
  ASSERT_TRUE(fs::exists(receiver_->recordDirectory(id)));
  phoneBuilder_->remove(id);
  phone_->sync();
  computer_->sync();
  // The folder goes but the mark of the deletion stays, so the computer can tell a deleted
  // recording from one it has never seen.
  EXPECT_TRUE(receiver_->isDeleted(id));
  EXPECT_FALSE(fs::exists(receiver_->recordDirectory(id)));
  // The phone notes which deletions it has sent.
  EXPECT_TRUE(phone_->state().uploadedDeletions.contains(id));
}

TEST_P(RecordingArchiveTest, DamagedLocalAudioIsFoundAndBroughtBackAtTheNextSync) {
  std::string id = phoneRecords();
  computer_->sync();
  computer_->sync();  // a second pass may answer from memory
  fs::path file = receiver_->recordDirectory(id) / segmentFilename(1);
  std::string original = files::readFile(file);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    // XOR with a value other than zero always changes the byte, and opening for both reading and
    // writing keeps the rest of the file. The size stays the same, so only a look beyond the size
    // can find the damage.
    f.put(static_cast<char>(original[100] ^ 0x55));
  }
  computer_->sync();
  EXPECT_EQ(files::readFile(file), original);
  LocalPhoneRecording record = receiver_->loadRecord(id);
  EXPECT_TRUE(isCompleteLocally(record));
  EXPECT_EQ(record.generation, 1);
}

// A release removes the audio but keeps the record with a mark. Sync respects that mark and does
// not fetch the audio again; only an explicit download brings it back and sets the mark to false.
TEST_P(RecordingArchiveTest, ReleaseAndDownloadOnlyWithAnIntactCloudCopy) {
  std::string id = phoneRecords();
  computer_->sync();
  std::string before = segmentBytes(*receiver_, id, 0);

  computer_->releaseLocalCopy(id);
  LocalPhoneRecording released = receiver_->loadRecord(id);
  EXPECT_EQ(released.localCopyReleased, true);
  EXPECT_FALSE(fs::exists(receiver_->recordDirectory(id) / segmentFilename(0)));
  computer_->sync();
  EXPECT_FALSE(fs::exists(receiver_->recordDirectory(id) / segmentFilename(0))) << "sync leaves released audio";

  computer_->download(id);
  EXPECT_EQ(segmentBytes(*receiver_, id, 0), before);
  EXPECT_EQ(receiver_->loadRecord(id).localCopyReleased, false);
  EXPECT_TRUE(isCompleteLocally(receiver_->loadRecord(id)));
}

// A release gives up the local audio, so the cloud copy is checked first. The damage is in the
// segment with index 1 while index 0 is intact: a release that deleted as it went along would lose
// the first file before meeting the fault, and the loop over all files would show it.
TEST_P(RecordingArchiveTest, ReleaseRefusesACloudCopyMissingOrAlteringASegment) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> damage;
    ArchiveError::Case archiveError;
  };
  const std::string zone = CloudKitArchiveTransport::kZoneName;
  std::vector<Case> cases = {
      {"segment record missing",
       [&](const std::string& id) {
         cloud_->deleteRecord(zone, CloudKitArchiveTransport::segmentRecordName(id, segmentFilename(1)), {});
       },
       ArchiveError::Case::cloudCopyMissing},
      {"segment bytes altered",
       [&](const std::string& id) {
         auto record = cloud_->fetchRecord(zone, CloudKitArchiveTransport::segmentRecordName(id, segmentFilename(1)), {});
         fs::path forged = folder_ / "forged.m4a";
         std::ofstream(forged, std::ios::binary) << "other bytes, valid for the cloud";
         record.fields["audio"] = cloud::CloudAsset{forged, {}, std::nullopt};
         cloud_->saveRecord(zone, record, {});
       },
       ArchiveError::Case::invalidCloudData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = phoneRecords();
    computer_->sync();
    c.damage(id);
    expectArchiveError(c.archiveError, [&] { computer_->releaseLocalCopy(id); });
    LocalPhoneRecording record = receiver_->loadRecord(id);
    // Absent and false both mean not released, so the check is against true.
    EXPECT_NE(record.localCopyReleased, true);
    for (const auto& segment : record.manifest->segments)
      EXPECT_TRUE(fs::exists(receiver_->recordDirectory(id) / segment.filename));
    // The check may download audio to compare it; nothing of that may stay behind after a refusal.
    EXPECT_TRUE(files::listFolderNames(RecordingArchive::downloadFolder(*receiver_)).empty());
  }
}

TEST_P(RecordingArchiveTest, AnotherAccountChangesNothing) {
  std::string id = phoneRecords();
  // Before its first sync the computer is bound to no account. Download and release do not bind
  // one; they refuse with the same error as for a changed account.
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->download(id); });
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->releaseLocalCopy(id); });
  computer_->sync();
  std::string bound = *computer_->state().account;
  std::string stateBefore = files::readFile(computer_->stateURL());
  std::string indexBefore = files::readFile(receiver_->recordDirectory(id) / "record.json");

  // From here the cloud answers with a different account than the one bound above. All three
  // operations must stop before writing, which the byte comparison of the state file and the
  // record shows.
  cloud_->resetAccount();
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->sync(); });
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->download(id); });
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->releaseLocalCopy(id); });
  EXPECT_EQ(files::readFile(computer_->stateURL()), stateBefore);
  EXPECT_EQ(files::readFile(receiver_->recordDirectory(id) / "record.json"), indexBefore);
  EXPECT_EQ(*computer_->state().account, bound);
}

// The gate holds the first sync inside fetchChanges, so the other calls certainly meet a running
// archive and the outcome does not depend on timing. The gate is open at first, which lets the
// binding sync through.
TEST_P(RecordingArchiveTest, OneOperationAtATime) {
  phoneRecords();
  auto gate = std::make_shared<GatedArchiveTransport>(
      std::make_shared<CloudKitArchiveTransport>(clouds_->database, RecordingArchive::downloadFolder(*receiver_)),
      GatedArchiveTransport::GateAt::fetchChanges);
  auto archive = makeArchive(*receiver_, RecordingArchive::Role::receiver, gate);
  archive->sync();  // binds the account
  gate->close();
  auto first = std::async(std::launch::async, [&] { archive->sync(); });
  gate->waitUntilHeld();
  EXPECT_TRUE(archive->running());
  // If this call waited for the first sync, the test would hang, because the gate opens only
  // further down.
  archive->sync();  // returns at once
  // Nobody has this random id, so an idle archive would answer unknownRecording. Getting
  // unavailable shows that the running operation is checked before the id.
  expectArchiveError(ArchiveError::Case::unavailable, [&] { archive->download(makeUUID()); });
  expectArchiveError(ArchiveError::Case::unavailable, [&] { archive->releaseLocalCopy(makeUUID()); });
  gate->open();
  // Waits for the thread and throws again whatever the first sync threw, so a failure there is not
  // lost.
  first.get();
  EXPECT_FALSE(archive->running());
}

TEST_P(RecordingArchiveTest, AStoppedSyncKeepsWhatItStoredAndLeavesNoTemporaries) {
  RecordingSpec spec;
  std::string id = phoneRecords(spec);
  std::stop_source stop;
  // The stop is requested before the sync begins, so it must end with a cancellation at its first
  // check. The running mark has to be cleared on that way out too, or the next sync would return
  // at once without doing anything.
  stop.request_stop();
  EXPECT_THROW(computer_->sync(stop.get_token()), TaskCancellation);
  EXPECT_FALSE(computer_->running());
  computer_->sync();
  EXPECT_TRUE(isCompleteLocally(receiver_->loadRecord(id)));
  // Leftovers of an interrupted run are removed by the next one.
  fs::path incoming = RecordingArchive::downloadFolder(*receiver_);
  fs::create_directories(incoming);
  // Two kinds of leftovers in two places: a download in the shared incoming folder, and a
  // half-received file in the recording's own folder. The recording is already complete, so the
  // cleaning must not depend on there being something to fetch.
  std::ofstream(incoming / (std::string(CloudKitArchiveTransport::kDownloadPrefix) + makeUUID() + ".m4a")) << "x";
  std::ofstream(receiver_->recordDirectory(id) / ("receive-" + makeUUID() + ".tmp")) << "x";
  computer_->sync();
  EXPECT_TRUE(files::listFolderNames(incoming).empty());
  for (const auto& name : files::listFolderNames(receiver_->recordDirectory(id)))
    EXPECT_FALSE(name.starts_with("receive-")) << name;
}

// Cases where the verification memory plays no part run against both clouds with it on only.
class RecordingArchiveCloudTest : public RecordingArchiveTest {};

// Each row damages one recording in the cloud and uploads a good one after it. The good one must
// arrive, and the damaged one must be named with a reason for the user and a detail, in this sync
// and again in the next. The row with the upper-case id is the opposite: it must be accepted.
TEST_P(RecordingArchiveCloudTest, ADamagedCloudRecordingEndsOnlyItselfAndTheRestArrive) {
  const std::string zone = CloudKitArchiveTransport::kZoneName;
  fs::path forged = folder_ / "forged.m4a";
  std::ofstream(forged, std::ios::binary) << "other bytes, valid for the cloud";
  struct Case {
    const char* name;
    std::function<std::string(const std::string& id)> damage;  // returns the id a failure names
    bool receivedBefore = false;                               // the computer took it in first
    // False for a difference that the computer has to accept without reporting it.
    bool fails = true;
    // True where not even a folder may appear, because the manifest has to be refused before
    // anything is written.
    bool nothingStored = false;
  };
  std::vector<Case> cases = {
      {"payload not JSON",
       [&](const std::string& id) {
         auto record = cloud_->fetchRecord(zone, id, {});
         record.fields["payload"] = cloud::CloudBytes{"{not json"};
         cloud_->saveRecord(zone, record, {});
         return id;
       }},
      {"negative duration",
       [&](const std::string& id) {
         editCloudPayload(id, [](nlohmann::json& p) { p["manifest"]["durationSeconds"] = -1; });
         return id;
       }},
      {"duplicate index",
       [&](const std::string& id) {
         editCloudPayload(id, [](nlohmann::json& p) {
           p["manifest"]["segments"][1]["index"] = 0;
           // The filename is changed along with the index, so the two agree with each other and
           // the repetition is the only thing wrong.
           p["manifest"]["segments"][1]["filename"] = segmentFilename(0);
         });
         return id;
       }},
      {"segment dropped in the cloud",
       [&](const std::string& id) {
         cloud_->deleteRecord(zone, CloudKitArchiveTransport::segmentRecordName(id, segmentFilename(1)), {});
         return id;
       }},
      {"segment corrupted",
       [&](const std::string& id) {
         replaceCloudAsset(id, 2, forged);
         return id;
       }},
      {"bad Deletion id",
       [&](const std::string&) {
         cloud::CloudRecord record;
         record.recordName = "deleted-not-a-uuid";
         record.recordType = "Deletion";
         record.fields["payload"] = cloud::CloudBytes{
             archivePayload(ArchiveDeletion{"not-a-uuid", "2026-03-01T00:00:00.000Z", {}}.toJson())};
         cloud_->saveRecord(zone, record, {});
         // The failure carries the id from the payload, not the name of the cloud record, which
         // has a prefix.
         return std::string("not-a-uuid");
       }},
      {"more segments than a library holds",
       [&](const std::string& id) {
         editCloudPayload(id, [](nlohmann::json& p) {
           nlohmann::json segment = p["manifest"]["segments"][0];
           nlohmann::json segments = nlohmann::json::array();
           // The loop includes the limit itself, which gives one segment more than allowed.
           for (std::int64_t i = 0; i <= kMaxSegmentCount; ++i) {
             segment["index"] = i;
             segment["filename"] = segmentFilename(i);
             segments.push_back(segment);
           }
           p["manifest"]["segments"] = segments;
           // The total is brought in line with the segments, and the capture spans are removed
           // below, so that the number of segments is what the refusal is about.
           p["manifest"]["durationSeconds"] = segment["durationSeconds"].get<double>() * (kMaxSegmentCount + 1);
           p["manifest"].erase("captureSpans");
         });
         return id;
       },
       false, true, true},
      {"upper-case id after a lower-case local copy",
       [&](const std::string& id) {
         editCloudPayload(id, [](nlohmann::json& p) {
           // The computer already holds this recording under the lower-case id. The same id in
           // upper case must lead to that copy and neither fail nor make a second one.
           p["manifest"]["id"] = toUpperASCII(p["manifest"]["id"].get<std::string>());
         });
         return id;
       },
       true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a computer of its own, so earlier cases' damage does not count here.
    auto store = newComputer("computer-" + std::to_string(n++));
    auto computer = makeArchive(*store, RecordingArchive::Role::receiver);
    std::string id = phoneRecords();
    if (c.receivedBefore) computer->sync();
    std::string failing = c.damage(id);
    // Uploaded after the damage, so a sync that stopped at the damaged entry would not get as far
    // as this one.
    std::string good = phoneRecords();

    ArchiveSyncReport report = computer->sync();
    EXPECT_TRUE(isCompleteLocally(store->loadRecord(good))) << "a recording after the damaged one arrives";
    // The cloud still holds what earlier rows damaged, and a new computer meets that as well. So
    // the failure is looked up by its id, and the number of failures is not checked.
    auto named = std::find_if(report.failures.begin(), report.failures.end(),
                              [&](const auto& f) { return f.recordingID == failing; });
    if (!c.fails) {
      EXPECT_EQ(named, report.failures.end()) << named->detail;
      EXPECT_TRUE(isCompleteLocally(store->loadRecord(id)));
      continue;
    }
    ASSERT_NE(named, report.failures.end());
    if (c.nothingStored) EXPECT_FALSE(fs::exists(store->recordDirectory(id)));
    // Chinese characters in UTF-8 consist of bytes from 0x80 up, while an untranslated English
    // error text is plain ASCII and would have none.
    EXPECT_TRUE(std::any_of(named->reason.begin(), named->reason.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; }))
        << "a Chinese reason: " << named->reason;
    EXPECT_FALSE(named->detail.empty());
    // Tried again by the next sync, and reported again while the cloud stays as it is.
    ArchiveSyncReport again = computer->sync();
    EXPECT_TRUE(std::any_of(again.failures.begin(), again.failures.end(),
                            [&](const auto& f) { return f.recordingID == failing; }));
  }
}

// The failure of one segment must not cost the others. With four segments and one of them bad,
// three are received, including those after the bad one, and the title is there too. The recording
// then stays on the retry list until the cloud copy is whole again.
TEST_P(RecordingArchiveCloudTest, ABadCloudSegmentEndsOnlyItselfAndHealsWhenThePhoneRepairsIt) {
  const std::string zone = CloudKitArchiveTransport::kZoneName;
  fs::path forged = folder_ / "forged.m4a";
  std::ofstream(forged, std::ios::binary) << "other bytes, valid for the cloud";
  struct Case {
    const char* name;
    // Counted from 0, while the reasons shown to the user count from 1: index 0 is reported as 第 1
    // 段.
    std::int64_t index;  // of four segments
    std::function<void(const std::string& id)> damage;
    const char* reason;
  };
  const Case cases[] = {
      {"first segment corrupted", 0, [&](const std::string& id) { replaceCloudAsset(id, 0, forged); },
       "云端的第 1 段已损坏"},
      {"second segment corrupted", 1, [&](const std::string& id) { replaceCloudAsset(id, 1, forged); },
       "云端的第 2 段已损坏"},
      {"third segment record dropped", 2,
       [&](const std::string& id) {
         cloud_->deleteRecord(zone, CloudKitArchiveTransport::segmentRecordName(id, segmentFilename(2)), {});
       },
       "云端缺少第 3 段"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = newComputer("computer-" + std::to_string(n++));
    auto computer = makeArchive(*store, RecordingArchive::Role::receiver);
    RecordingSpec spec;
    spec.segments = {&testing::shortFixture(0), &testing::shortFixture(1), &testing::shortFixture(2),
                     &testing::shortFixture(3)};
    spec.customTitle = "周二访谈";
    std::string id = phoneRecords(spec);
    c.damage(id);

    ArchiveSyncReport report = computer->sync();
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].recordingID, id);
    EXPECT_EQ(report.failures[0].reason, c.reason);
    LocalPhoneRecording record = store->loadRecord(id);
    EXPECT_FALSE(isCompleteLocally(record));
    EXPECT_EQ(record.customTitle, "周二访谈") << "the title comes with the manifest";
    for (std::int64_t index = 0; index < 4; ++index)
      EXPECT_EQ(record.received.contains(index), index != c.index) << "segment " << index;
    // at() throws on an empty list, so a second sync that wrongly reports nothing fails the test
    // here and reads no missing element.
    EXPECT_EQ(computer->sync().failures.at(0).reason, c.reason) << "reported again while the cloud stays bad";

    // The phone uploads the segment again; only that segment record changes in the cloud.
    LocalSegment segment = phoneBuilder_->store().loadRecord(id).manifest->segments[c.index];
    fs::path original = phoneBuilder_->store().recordDirectory(id) / segmentFilename(c.index);
    // The recording's own record is not written again, so it brings no news. The computer gets the
    // audio because it remembered to retry this recording. The repair also leaves the cloud whole
    // for the next case, whose new computer expects exactly one failure.
    CloudKitArchiveTransport(clouds_->database, folder_ / "upload").uploadSegment(id, segment, original, {});
    EXPECT_TRUE(computer->sync().failures.empty());
    EXPECT_TRUE(isCompleteLocally(store->loadRecord(id)));
    EXPECT_TRUE(computer->state().retryRecords.empty());
  }
}

TEST_P(RecordingArchiveCloudTest, AnIdleSyncAsksForOnePageAndAppliesNoDeletionTwice) {
  // Counts requests without changing their answers. The gate of the base class is never closed
  // here.
  struct Counting : GatedArchiveTransport {
    using GatedArchiveTransport::GatedArchiveTransport;
    ArchiveChangePage fetchChanges(const std::optional<std::string>& token, std::stop_token stop) override {
      ++pages;
      return GatedArchiveTransport::fetchChanges(token, stop);
    }
    std::optional<ArchiveRecording> fetchRecording(std::string_view id, std::stop_token stop) override {
      ++recordFetches;
      return GatedArchiveTransport::fetchRecording(id, stop);
    }
    int pages = 0;
    int recordFetches = 0;
  };
  // Counts what the archive says it applied, which differs from what it met: a deletion that is
  // already in place must not be announced again.
  struct Deletions : ArchiveProgress {
    void deletionApplied(const std::string&) override { ++applied; }
    int applied = 0;
  };
  auto counting = std::make_shared<Counting>(
      std::make_shared<CloudKitArchiveTransport>(clouds_->database, RecordingArchive::downloadFolder(*receiver_)),
      GatedArchiveTransport::GateAt::accountIdentifier);
  auto archive = makeArchive(*receiver_, RecordingArchive::Role::receiver, counting);
  std::string kept = phoneRecords();
  std::vector<std::string> deleted = {phoneRecords(), phoneRecords()};
  Deletions first;
  archive->sync({}, &first);
  for (const auto& id : deleted) phoneBuilder_->remove(id);
  phone_->sync();
  // The same counter as in the sync before, which had no deletions to apply: 0 and then 2 make the
  // 2 expected.
  archive->sync({}, &first);
  EXPECT_EQ(first.applied, 2);

  counting->pages = counting->recordFetches = 0;
  Deletions idle;
  archive->sync({}, &idle);
  // One page is needed to learn that nothing is new. A second page or any record fetch would be
  // work repeated at every idle sync.
  EXPECT_EQ(counting->pages, 1);
  EXPECT_EQ(counting->recordFetches, 0);
  EXPECT_EQ(idle.applied, 0);

  // A walk from the beginning (a new archive without the token, as after a day) meets every
  // Deletion again and applies none of them.
  nlohmann::json state = parseJson(files::readFile(archive->stateURL()));
  state.erase("zoneSyncToken");
  archive.reset();
  // The archive is gone by now, so its path is asked of computer_, which works on the same store
  // and therefore has the same state file. Writing only after the reset keeps the old archive from
  // replacing the edited state.
  writeDurableJSON(state, computer_->stateURL());
  // Kept byte for byte, so that a tombstone written anew with different contents would show even
  // though the recording stays deleted.
  std::string tombstone = files::readFile(receiver_->deletionURL(deleted[0]));
  archive = makeArchive(*receiver_, RecordingArchive::Role::receiver, counting);
  Deletions walk;
  EXPECT_TRUE(archive->sync({}, &walk).failures.empty());
  EXPECT_EQ(walk.applied, 0);
  EXPECT_EQ(files::readFile(receiver_->deletionURL(deleted[0])), tombstone);
  EXPECT_TRUE(isCompleteLocally(receiver_->loadRecord(kept)));

  // A token the cloud does not know: the sync walks from the beginning instead of failing.
  state = parseJson(files::readFile(archive->stateURL()));
  // This token is there but useless, unlike the erased one above. The recording uploaded below
  // shows that the new walk fetches news and does not merely swallow the refusal.
  state["zoneSyncToken"] = "a token this cloud never issued";
  archive.reset();
  writeDurableJSON(state, computer_->stateURL());
  archive = makeArchive(*receiver_, RecordingArchive::Role::receiver, counting);
  std::string later = phoneRecords();
  EXPECT_TRUE(archive->sync().failures.empty());
  EXPECT_TRUE(isCompleteLocally(receiver_->loadRecord(later)));
  EXPECT_NE(archive->state().zoneSyncToken, "a token this cloud never issued");
}

// Two recordings meet a deletion from the cloud. The one that came from this cloud is removed,
// apart from the file the user put among the exports; the one taken in on this computer stays
// whole, though the deletion carries its id.
TEST_P(RecordingArchiveCloudTest, ACloudDeletionRemovesOnlyWhatCameFromThisCloudAndKeepsTheUsersFiles) {
  struct Kept : ArchiveProgress {
    void deletionKept(const std::string& id, const std::vector<fs::path>& files) override { kept[id] = files; }
    std::map<std::string, std::vector<fs::path>> kept;
  };
  std::string received = phoneRecords();
  computer_->sync();
  // The app's export cache, an export in flight, and a file the user exported there.
  fs::path exports = receiver_->recordDirectory(received) / "exports";
  fs::create_directories(exports);
  const LocalManifest manifest = *receiver_->loadRecord(received).manifest;
  // The name is computed from the manifest just as the app does it, so the file is recognized as a
  // cache that can be made again and needs no rescue.
  std::ofstream(exports / exportCacheFilename(manifest, received)) << "cache";
  std::ofstream(exports / ("pending-" + toUpperASCII(makeUUID()) + ".m4a")) << "pending";
  std::ofstream(exports / "我的剪辑.m4a") << "the user's";
  // Taken in on this computer, not from the cloud, though the cloud has a Deletion of its id.
  std::string local = LibraryBuilder(receiver_->root()).add({});
  CloudKitArchiveTransport(clouds_->database, folder_ / "upload").uploadDeletion({local, "2026-03-02T00:00:00.000Z", {}}, {});
  phoneBuilder_->remove(received);
  phone_->sync();

  Kept first;
  EXPECT_TRUE(computer_->sync({}, &first).failures.empty());
  EXPECT_TRUE(receiver_->isDeleted(received));
  EXPECT_FALSE(fs::exists(receiver_->recordDirectory(received)));
  // The user's file moves out of the recording's folder, which is about to disappear, into a
  // folder named after the recording.
  const fs::path keptFile = receiver_->root() / "kept-exports" / received / "我的剪辑.m4a";
  EXPECT_EQ(files::readFile(keptFile), "the user's");
  // Exactly one path: the cache and the pending export must not be listed as kept.
  EXPECT_EQ(first.kept[received], std::vector<fs::path>{keptFile});
  EXPECT_FALSE(receiver_->isDeleted(local));
  EXPECT_TRUE(isCompleteLocally(receiver_->loadRecord(local)));
  ASSERT_TRUE(first.kept.contains(local));
  // The recording is announced as kept with an empty list, since it stays as a whole and no file
  // had to be moved.
  EXPECT_TRUE(first.kept[local].empty());

  Kept again;
  computer_->sync({}, &again);
  EXPECT_TRUE(again.kept.empty()) << "reported once";
  EXPECT_TRUE(isCompleteLocally(receiver_->loadRecord(local)));
}

// Each refusal has to name its own cause: an unknown id, audio incomplete on this computer, audio
// already released, or a copy gone from the cloud. The steps build on each other, as the download
// at the end needs the release before it.
TEST_P(RecordingArchiveCloudTest, ReleaseAndDownloadNameTheRealCause) {
  std::string id = phoneRecords();
  computer_->sync();
  RecordingSpec incomplete;
  incomplete.missing = {1};
  // Built directly in the receiver's library with segment 1 absent, so the local copy is
  // incomplete from the start.
  std::string partial = LibraryBuilder(receiver_->root()).add(incomplete);
  const std::pair<const char*, std::function<void()>> unknownCases[] = {
      {"download of an id nobody has", [&] { computer_->download(makeUUID()); }},
      {"release of an id nobody has", [&] { computer_->releaseLocalCopy(makeUUID()); }},
  };
  for (const auto& [name, call] : unknownCases) {
    SCOPED_TRACE(name);
    expectArchiveError(ArchiveError::Case::unknownRecording, call);
  }
  expectArchiveError(ArchiveError::Case::localCopyIncomplete, [&] { computer_->releaseLocalCopy(partial); });
  // Releases with the id in upper case and asks again in lower case. The second answer, already
  // released, shows that both spellings reach the same recording.
  computer_->releaseLocalCopy(toUpperASCII(id));
  expectArchiveError(ArchiveError::Case::localCopyReleased, [&] { computer_->releaseLocalCopy(id); });
  // Only the recording's own record goes; its segment records are left in the cloud. Without the
  // recording's record the copy counts as missing all the same.
  cloud_->deleteRecord(CloudKitArchiveTransport::kZoneName, CloudKitArchiveTransport::recordingRecordName(id), {});
  expectArchiveError(ArchiveError::Case::cloudCopyMissing, [&] { computer_->download(id); });

  // Deleted on this computer while the cloud still has it: said, and nothing comes back.
  std::string deletedHere = phoneRecords();
  computer_->sync();
  // The deletion takes two steps, first the tombstone and then the removal of the files. The phone
  // and the cloud know nothing of it, so the cloud can still deliver the recording.
  receiver_->writeTombstone(deletedHere, {}, false);
  receiver_->completeLocalDeletion(deletedHere);
  try {
    computer_->download(deletedHere);
    ADD_FAILURE() << "no error";
  } catch (const LocalIntegrityError& error) {
    EXPECT_EQ(error.errorCase(), LocalIntegrityError::Case::deleted);
  }
  EXPECT_FALSE(fs::exists(receiver_->recordDirectory(deletedHere)));
}

// This sorting decides whether a sync skips one recording or ends. An error put in the wrong list
// would either let one bad recording block all the others, or have a sync run on through a full
// disk or a lost network and blame each recording in turn.
TEST(ArchiveFailureClassTest, OnlyErrorsAboutOneRecordingLetTheSyncGoOn) {
  using K = cloud::CloudErrorKind;
  // The same exception type belongs to either list, and the error number decides: ENOENT concerns
  // one recording's file, ENOSPC the whole disk. Cloud errors are told apart in the same way by
  // their kind, unknownItem against zoneNotFound.
  auto fsError = [](int code) {
    return std::make_exception_ptr(fs::filesystem_error("x", std::error_code(code, std::generic_category())));
  };
  const std::pair<const char*, std::exception_ptr> oneRecording[] = {
      {"cloud data", std::make_exception_ptr(ArchiveError(ArchiveError::Case::invalidCloudData))},
      {"store refusal", std::make_exception_ptr(LocalIntegrityError(LocalIntegrityError::Case::invalidManifest))},
      {"receipt refusal", std::make_exception_ptr(LocalIntegrityError(LocalIntegrityError::Case::invalidReceipt))},
      {"payload not JSON", std::make_exception_ptr(JsonDecodingError("malformed"))},
      {"asset missing", std::make_exception_ptr(cloud::CloudError(K::unknownItem, "gone"))},
      {"bytes not the asset's", std::make_exception_ptr(cloud::CloudError(K::invalidResponse, "digest"))},
      {"a file of the recording", fsError(ENOENT)},
      {"a name the cloud refuses", std::make_exception_ptr(std::invalid_argument("record name"))},
      {"one recording too slow", std::make_exception_ptr(ArchiveError(ArchiveError::Case::recordingTooLong))},
  };
  const std::pair<const char*, std::exception_ptr> wholeSync[] = {
      {"account changed", std::make_exception_ptr(ArchiveError(ArchiveError::Case::accountChanged))},
      {"cloud unavailable", std::make_exception_ptr(ArchiveError(ArchiveError::Case::unavailable))},
      {"sign-in needed", std::make_exception_ptr(cloud::CloudError(K::authenticationRequired, "421"))},
      {"network down", std::make_exception_ptr(cloud::CloudError(K::networkFailure, "refused"))},
      {"throttled", std::make_exception_ptr(cloud::CloudError(K::throttled, "429"))},
      {"service unavailable", std::make_exception_ptr(cloud::CloudError(K::serviceUnavailable, "503"))},
      {"zone gone", std::make_exception_ptr(cloud::CloudError(K::zoneNotFound, "zone"))},
      {"feed going round", std::make_exception_ptr(ArchiveError(ArchiveError::Case::changeFeedRepeats))},
      {"sync too long", std::make_exception_ptr(ArchiveError(ArchiveError::Case::syncTooLong))},
      {"asked to wait", std::make_exception_ptr(ArchiveNotYetError(std::chrono::system_clock::now(), "429"))},
      {"disk full", fsError(ENOSPC)},
      {"quota", fsError(EDQUOT)},
      {"read-only disk", fsError(EROFS)},
      {"the writer lock", std::make_exception_ptr(LibraryBusyError())},
      {"cancellation", std::make_exception_ptr(TaskCancellation())},
      {"memory", std::make_exception_ptr(std::bad_alloc())},
  };
  for (const auto& [name, error] : oneRecording) EXPECT_TRUE(belongsToOneRecording(error)) << name;
  for (const auto& [name, error] : wholeSync) EXPECT_FALSE(belongsToOneRecording(error)) << name;
}

TEST(ArchiveStateTest, AStateFileWrittenBeforeIncrementalReceivingStillLoads) {
  nlohmann::json old = parseJson(
      R"({"account":"_abc","lastCompletedAt":"2026-03-01T00:00:00.000Z","uploadedDeletions":[],)"
      R"("uploadedManifests":{},"uploadedSegments":[]})");
  ArchiveState state = ArchiveState::fromJson(old);
  EXPECT_EQ(state.account, "_abc");
  EXPECT_FALSE(state.zoneSyncToken);
  EXPECT_TRUE(state.appliedDeletions.empty());
  EXPECT_TRUE(state.retryRecords.empty());
  nlohmann::json written = state.toJson();
  // This key is written even when it is empty. A state without it comes from before recordings
  // were marked, while an empty list says that they are marked and there are none.
  EXPECT_EQ(written["cloudRecordings"], nlohmann::json::array());
  written.erase("cloudRecordings");
  EXPECT_EQ(written, old) << "other empty new keys are not written";
  // Without the cloud's recordings marked, the next sync walks from the beginning to mark them.
  nlohmann::json walked = old;
  walked["zoneSyncToken"] = "t";
  walked["lastFullWalkAt"] = "2026-03-01T00:00:00.000Z";
  // The time of the walk is in the file but is dropped on loading because cloudRecordings is
  // missing. Without it a walk is due, even if the stored token would still work.
  EXPECT_FALSE(ArchiveState::fromJson(walked).lastFullWalkAt);

  // Fills every newer field with something other than its default, so that a field forgotten in
  // either direction makes the two states differ.
  state.zoneSyncToken = "t";
  state.lastFullWalkAt = "2026-03-01T00:00:00.000Z";
  state.appliedDeletions["5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10"] = "2026-02-01T00:00:00.000Z";
  state.retryRecords.insert("deleted-x");
  state.cloudRecordings.insert("5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10");
  EXPECT_EQ(ArchiveState::fromJson(state.toJson()), state);
}

// Two clouds times memory on and off: each case runs four times.
INSTANTIATE_TEST_SUITE_P(CloudAndMemory, RecordingArchiveTest,
                         ::testing::Combine(::testing::Values(ArchiveCloudBackend::local,
                                                              ArchiveCloudBackend::webServices),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           // Test names within a suite must be unique, so the name carries both
                           // parameters.
                           return testing::archiveCloudBackendName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "MemoryOn" : "MemoryOff");
                         });

// With memory fixed to on, each case runs twice and the cloud's name alone is unique. A second
// memory value here would need a name for it as well.
INSTANTIATE_TEST_SUITE_P(Cloud, RecordingArchiveCloudTest,
                         ::testing::Combine(::testing::Values(ArchiveCloudBackend::local,
                                                              ArchiveCloudBackend::webServices),
                                            ::testing::Values(true)),
                         [](const auto& info) { return testing::archiveCloudBackendName(std::get<0>(info.param)); });

}  // namespace
}  // namespace sonvella
