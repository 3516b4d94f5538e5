#include "cloud-archive/recording_archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "foundation/cancellation.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "platform/cloud/local_cloud_database.h"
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
  void TearDown() override {
    phone_.reset();
    computer_.reset();
    clouds_.reset();
    fs::remove_all(folder_);
  }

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

  std::string segmentBytes(LocalPhoneStore& store, const std::string& id, std::int64_t index) {
    return files::readFile(store.recordDirectory(id) / segmentFilename(index));
  }

  template <class F>
  void expectArchiveError(ArchiveError::Case expected, F&& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const ArchiveError& error) {
      EXPECT_EQ(error.errorCase(), expected) << error.what();
    }
  }

  fs::path folder_;
  std::unique_ptr<testing::ArchiveCloud> clouds_;
  // The cloud's database itself, for changes made behind the archive's back.
  std::shared_ptr<cloud::LocalCloudDatabase> cloud_;
  std::unique_ptr<LibraryBuilder> phoneBuilder_;
  std::unique_ptr<LocalPhoneStore> receiver_;
  std::unique_ptr<RecordingArchive> phone_;
  std::unique_ptr<RecordingArchive> computer_;
};

TEST_P(RecordingArchiveTest, RecordingsTravelFromThePhoneIntactWithTheirTitles) {
  RecordingSpec titled;
  titled.customTitle = "周一例会";
  std::string a = phoneRecords(titled);
  std::string b = phoneRecords();
  RecordingSpec unfinished;
  unfinished.finalized = false;
  unfinished.receipt = false;
  std::string recording = phoneBuilder_->add(unfinished);
  phone_->sync();

  computer_->sync();
  for (const auto& id : {a, b}) {
    LocalPhoneRecording record = receiver_->loadRecord(id);
    EXPECT_TRUE(isCompleteLocally(record)) << id;
    EXPECT_EQ(record.localCopyReleased, false) << "the archive stores the mark as false";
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
  EXPECT_TRUE(receiver_->isDeleted(id));
  EXPECT_FALSE(fs::exists(receiver_->recordDirectory(id)));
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
    f.put(static_cast<char>(original[100] ^ 0x55));
  }
  computer_->sync();
  EXPECT_EQ(files::readFile(file), original);
  LocalPhoneRecording record = receiver_->loadRecord(id);
  EXPECT_TRUE(isCompleteLocally(record));
  EXPECT_EQ(record.generation, 1);
}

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

TEST_P(RecordingArchiveTest, ReleaseRefusesACloudCopyMissingOrAlteringASegment) {
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> damage;
    std::optional<ArchiveError::Case> archiveError;  // else the cloud's unknown-item error
  };
  const std::string zone = CloudKitArchiveTransport::kZoneName;
  std::vector<Case> cases = {
      {"segment record missing",
       [&](const std::string& id) {
         cloud_->deleteRecord(zone, CloudKitArchiveTransport::segmentRecordName(id, segmentFilename(1)), {});
       },
       std::nullopt},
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
    try {
      computer_->releaseLocalCopy(id);
      ADD_FAILURE() << "released";
    } catch (const ArchiveError& error) {
      ASSERT_TRUE(c.archiveError) << error.what();
      EXPECT_EQ(error.errorCase(), *c.archiveError);
    } catch (const cloud::CloudError& error) {
      EXPECT_FALSE(c.archiveError) << error.what();
      EXPECT_EQ(error.kind(), cloud::CloudErrorKind::unknownItem);
    }
    LocalPhoneRecording record = receiver_->loadRecord(id);
    EXPECT_NE(record.localCopyReleased, true);
    for (const auto& segment : record.manifest->segments)
      EXPECT_TRUE(fs::exists(receiver_->recordDirectory(id) / segment.filename));
    EXPECT_TRUE(files::listFolderNames(RecordingArchive::downloadFolder(*receiver_)).empty());
  }
}

TEST_P(RecordingArchiveTest, AnotherAccountChangesNothing) {
  std::string id = phoneRecords();
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->download(id); });
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->releaseLocalCopy(id); });
  computer_->sync();
  std::string bound = *computer_->state().account;
  std::string stateBefore = files::readFile(computer_->stateURL());
  std::string indexBefore = files::readFile(receiver_->recordDirectory(id) / "record.json");

  cloud_->resetAccount();
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->sync(); });
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->download(id); });
  expectArchiveError(ArchiveError::Case::accountChanged, [&] { computer_->releaseLocalCopy(id); });
  EXPECT_EQ(files::readFile(computer_->stateURL()), stateBefore);
  EXPECT_EQ(files::readFile(receiver_->recordDirectory(id) / "record.json"), indexBefore);
  EXPECT_EQ(*computer_->state().account, bound);
}

TEST_P(RecordingArchiveTest, OneOperationAtATime) {
  phoneRecords();
  auto gate = std::make_shared<GatedArchiveTransport>(
      std::make_shared<CloudKitArchiveTransport>(clouds_->database, RecordingArchive::downloadFolder(*receiver_)),
      GatedArchiveTransport::GateAt::fetchRecordings);
  auto archive = makeArchive(*receiver_, RecordingArchive::Role::receiver, gate);
  archive->sync();  // binds the account
  gate->close();
  auto first = std::async(std::launch::async, [&] { archive->sync(); });
  gate->waitUntilHeld();
  EXPECT_TRUE(archive->running());
  archive->sync();  // returns at once
  expectArchiveError(ArchiveError::Case::unavailable, [&] { archive->download(makeUUID()); });
  expectArchiveError(ArchiveError::Case::unavailable, [&] { archive->releaseLocalCopy(makeUUID()); });
  gate->open();
  first.get();
  EXPECT_FALSE(archive->running());
}

TEST_P(RecordingArchiveTest, AStoppedSyncKeepsWhatItStoredAndLeavesNoTemporaries) {
  RecordingSpec spec;
  std::string id = phoneRecords(spec);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(computer_->sync(stop.get_token()), TaskCancellation);
  EXPECT_FALSE(computer_->running());
  computer_->sync();
  EXPECT_TRUE(isCompleteLocally(receiver_->loadRecord(id)));
  // Leftovers of an interrupted run are removed by the next one.
  fs::path incoming = RecordingArchive::downloadFolder(*receiver_);
  fs::create_directories(incoming);
  std::ofstream(incoming / (std::string(CloudKitArchiveTransport::kDownloadPrefix) + makeUUID() + ".m4a")) << "x";
  std::ofstream(receiver_->recordDirectory(id) / ("receive-" + makeUUID() + ".tmp")) << "x";
  computer_->sync();
  EXPECT_TRUE(files::listFolderNames(incoming).empty());
  for (const auto& name : files::listFolderNames(receiver_->recordDirectory(id)))
    EXPECT_FALSE(name.starts_with("receive-")) << name;
}

INSTANTIATE_TEST_SUITE_P(CloudAndMemory, RecordingArchiveTest,
                         ::testing::Combine(::testing::Values(ArchiveCloudBackend::local,
                                                              ArchiveCloudBackend::webServices),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return testing::archiveCloudBackendName(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "MemoryOn" : "MemoryOff");
                         });

}  // namespace
}  // namespace sonvella
