// The receiver against the answers a real service may give that our own cloud never does by
// itself: a zone the user deleted, a refused sync token, throttling, a feed that goes round in
// circles, slow answers, floods of unreadable entries. Most need sonvella-cloud-server's switches;
// none of this proves the real service's behaviour, only ours against its documented answers.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "cloud-archive/recording_archive.h"
#include "cloud-archive/user_texts.h"
#include "foundation/cancellation.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/timestamp.h"
#include "foundation/uuid.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/archive_clouds.h"
#include "tests/support/gated_archive_transport.h"

namespace sonvella {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveCloudBackend;
using testing::LibraryBuilder;
using testing::RecordingSpec;

// The fixture joins three places under one temporary folder: a phone library, a cloud and a
// computer's library. A recording goes in through phoneBuilder_, up through phone_, and down
// through an archive each test makes with computer(), so a test can choose its options or start
// again from the state on disk. cloud_ reaches the same cloud directly, for changes that neither
// archive makes.
class ArchiveServiceTest : public ::testing::TestWithParam<ArchiveCloudBackend> {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("archive-service-" + makeUUID());
    fs::create_directories(folder_);
    clouds_ = testing::makeArchiveCloud(GetParam(), folder_ / "cloud", fs::path(SONVELLA_BIN_DIR) / "sonvella-cloud-server");
    cloud_ = clouds_->direct;
    phoneBuilder_ = std::make_unique<LibraryBuilder>(folder_ / "phone");
    phone_ = std::make_unique<RecordingArchive>(phoneBuilder_->store(), transportFor(phoneBuilder_->store()),
                                                RecordingArchive::Role::phone);
    receiver_ = std::make_unique<LocalPhoneStore>(folder_ / "computer");
  }
  // The phone's archive goes before the cloud its transport talks to, and the folder goes last,
  // since the cloud's own files lie in it.
  void TearDown() override {
    phone_.reset();
    clouds_.reset();
    fs::remove_all(folder_);
  }

  std::shared_ptr<RecordingArchiveTransport> transportFor(const LocalPhoneStore& store) {
    return std::make_shared<CloudKitArchiveTransport>(clouds_->database, RecordingArchive::downloadFolder(store));
  }
  // The state lies in the receiver's folder and not only in the returned object, so a second
  // archive made here carries on where an earlier one stopped, with the same account, sync token
  // and wait.
  std::unique_ptr<RecordingArchive> computer(ArchiveOptions options = {},
                                             std::shared_ptr<RecordingArchiveTransport> transport = nullptr) {
    if (!transport) transport = transportFor(*receiver_);
    return std::make_unique<RecordingArchive>(*receiver_, transport, RecordingArchive::Role::receiver, options);
  }
  // Uploads at once: when this returns, the cloud has the recording and the next computer sync has
  // something new to fetch.
  std::string phoneRecords(RecordingSpec spec = {}) {
    std::string id = phoneBuilder_->add(spec);
    phone_->sync();
    return id;
  }
  bool complete(const std::string& id) {
    auto record = receiver_->findRecord(id);
    return record && isCompleteLocally(*record);
  }
  // The cast is unchecked, so this holds only with the webServices backend. ArchiveWebServiceTest
  // is instantiated with that one alone; a case of ArchiveServiceTest, which also runs on the
  // local cloud, must not call this or requests().
  testing::WebArchiveCloud& web() { return static_cast<testing::WebArchiveCloud&>(*clouds_); }
  // The empty object sets no switch; only the answer matters. An operation without a count reads
  // as 0. The counts run on through a test, so callers compare two readings.
  int requests(const std::string& operation) {
    return web().server.control(nlohmann::json::object())["requestCounts"].value(operation, 0);
  }
  // Changes the state between two archives, to stand for time that has passed. Drop the live
  // archive first and make a new one afterwards, since one still alive could act on the state it
  // already has.
  void editState(const std::function<void(nlohmann::json&)>& edit) {
    fs::path file = receiver_->root() / "archive-state.json";
    nlohmann::json state = parseJson(files::readFile(file));
    edit(state);
    writeDurableJSON(state, file);
  }

  fs::path folder_;
  std::unique_ptr<testing::ArchiveCloud> clouds_;
  std::shared_ptr<cloud::LocalCloudDatabase> cloud_;
  std::unique_ptr<LibraryBuilder> phoneBuilder_;
  std::unique_ptr<RecordingArchive> phone_;
  std::unique_ptr<LocalPhoneStore> receiver_;
};

// Cases that need the server's switches.
class ArchiveWebServiceTest : public ArchiveServiceTest {};

TEST_P(ArchiveServiceTest, AZoneTheUserDeletedIsMadeAgainAndTheWalkStartsOver) {
  const std::pair<const char*, bool> walks[] = {{"an incremental sync", false}, {"the daily walk", true}};
  for (const auto& [name, daily] : walks) {
    SCOPED_TRACE(name);
    auto archive = computer();
    std::string before = phoneRecords();
    archive->sync();
    ASSERT_TRUE(complete(before));
    // The recording in the cloud goes with its zone, so from here on complete(before) speaks for
    // the local copy alone.
    cloud_->deleteZone(CloudKitArchiveTransport::kZoneName);
    if (daily) {
      archive.reset();
      // A last full walk years ago makes the next sync walk from the beginning, so the missing
      // zone is met on that path and not while reading on from a token.
      editState([](nlohmann::json& state) { state["lastFullWalkAt"] = "2020-01-01T00:00:00.000Z"; });
      archive = computer();
    }
    EXPECT_TRUE(archive->sync().failures.empty());
    EXPECT_NO_THROW(cloud_->fetchZoneChanges(CloudKitArchiveTransport::kZoneName, std::nullopt, {}, 1, {}))
        << "the zone exists again";
    EXPECT_TRUE(complete(before)) << "what the library holds stays";
    // The phone's next upload reaches this computer through the zone made anew.
    std::string after = phoneRecords();
    archive->sync();
    EXPECT_TRUE(complete(after));
  }
}

// One archive serves all cases, so each starts with the token the previous one left. The switch
// refuses one request: a mended case must drop the token, walk again and finish within the same
// sync, while the temporary error ends the sync and leaves the token for the following one.
TEST_P(ArchiveWebServiceTest, ARefusedSyncTokenIsDroppedAndTheWalkStartsOverOnce) {
  struct Case {
    const char* code;
    bool mended;
  };
  const Case cases[] = {
      {"NOT_FOUND", true}, {"CONFLICT", true}, {"BAD_REQUEST", true}, {"CHANGE_TOKEN_EXPIRED", true},
      {"INTERNAL_ERROR", false},  // temporary: the token stays for the next sync
  };
  auto archive = computer();
  phoneRecords();
  archive->sync();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string later = phoneRecords();
    std::string token = *archive->state().zoneSyncToken;
    web().server.control({{"refuseSyncTokens", 1}, {"refuseSyncTokenError", c.code}});
    if (c.mended) {
      EXPECT_TRUE(archive->sync().failures.empty());
      EXPECT_TRUE(complete(later));
      EXPECT_NE(archive->state().zoneSyncToken, token);
    } else {
      EXPECT_ANY_THROW(archive->sync());
      // Comparing the optional with the string also demands that a token is still there; a dropped
      // one would be unequal.
      EXPECT_EQ(archive->state().zoneSyncToken, token);
      archive->sync();
      EXPECT_TRUE(complete(later));
    }
  }
}

TEST_P(ArchiveWebServiceTest, TheFirstSyncOfEightSegmentsLooksUpTheirRecordsAtOnce) {
  RecordingSpec eight;
  for (size_t i = 0; i < 8; ++i) eight.segments.push_back(&testing::shortFixture(i));
  std::string id = phoneRecords(eight);
  // Read after the phone's upload, so that the phone's own lookups are not counted. Asking for
  // each segment by itself would take eight requests, where two are allowed below.
  int before = requests("records/lookup");
  EXPECT_TRUE(computer()->sync().failures.empty());
  EXPECT_TRUE(complete(id));
  EXPECT_LE(requests("records/lookup") - before, 2);
}

TEST_P(ArchiveWebServiceTest, TheServicesWaitIsKeptAcrossSyncsAndSaysWhen) {
  struct Case {
    const char* name;
    nlohmann::json switches;
    double expectedSeconds;
  };
  const Case cases[] = {
      {"in the body, longer than any wait in the sync", {{"fail429", 1}, {"retryAfter", 600}}, 600},
      {"in the header only", {{"fail503", 1}, {"retryAfter", 900}, {"retryAfterHeader", true}, {"retryAfterInBody", false}}, 900},
      {"not said", {{"fail429", 1}, {"retryAfterInBody", false}}, 300},
  };
  auto archive = computer();
  archive->sync();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web().server.control(c.switches);
    // Taken before the request, so the measured wait can only come out a little longer than the
    // one stated. With 600 seconds asked for, 570 to 630 pass.
    Instant asked = now();
    try {
      archive->sync();
      ADD_FAILURE() << "no error";
    } catch (const ArchiveNotYetError& error) {
      double seconds = std::chrono::duration<double>(error.notBefore() - asked).count();
      EXPECT_NEAR(seconds, c.expectedSeconds, 30);
      EXPECT_NE(std::string(error.what()).find("之后才会再同步"), std::string::npos) << error.what();
    }
    // Puts both places for the wait back. Otherwise the header switched on in the second case
    // would still be on in the third, which expects the 300 seconds used when the service names no
    // wait.
    web().server.control({{"retryAfterHeader", false}, {"retryAfterInBody", true}});
    ASSERT_TRUE(archive->state().notBefore);
    // Neither this archive nor another one (the next start of the app or the command) asks the
    // service before then.
    int asked429 = requests("users/current");
    EXPECT_THROW(archive->sync(), ArchiveNotYetError);
    // This archive has never spoken to the service, so it can know of the wait only from the state
    // file.
    EXPECT_THROW(computer()->sync(), ArchiveNotYetError);
    EXPECT_EQ(requests("users/current"), asked429);
    // Once the time has come, the sync runs and forgets the wait.
    archive.reset();
    // A time in the past lets the wait run out without sleeping.
    editState([](nlohmann::json& state) { state["notBefore"] = "2020-01-01T00:00:00.000Z"; });
    archive = computer();
    archive->sync();
    EXPECT_FALSE(archive->state().notBefore);
  }
}

// The sync has to notice by itself that the pages lead nowhere. It must give up after a bounded
// number of them, with an error of its own whose text does not blame the network, and the same
// archive must work again once the feed is in order.
TEST_P(ArchiveWebServiceTest, AFeedGoingRoundInCirclesStopsSoonAndSaysSo) {
  auto archive = computer();
  std::string id = phoneRecords();
  archive->sync();
  phoneRecords();
  web().server.control({{"cyclingFeed", true}});
  int pagesBefore = requests("changes/zone");
  try {
    archive->sync();
    ADD_FAILURE() << "no error";
  } catch (const ArchiveError& error) {
    EXPECT_EQ(error.errorCase(), ArchiveError::Case::changeFeedRepeats);
    std::string text = userMessage(std::current_exception()).text;
    EXPECT_EQ(text.find("网络"), std::string::npos) << text;
  }
  // The bound follows the walk's own limit of stale pages, with two more requests allowed beside
  // them.
  EXPECT_LE(requests("changes/zone") - pagesBefore, ArchiveChangeWalk::kMaxStalePages + 2);
  EXPECT_FALSE(archive->running());
  web().server.control({{"cyclingFeed", false}});
  EXPECT_TRUE(archive->sync().failures.empty());
  EXPECT_TRUE(complete(id));
}

TEST_P(ArchiveWebServiceTest, ASyncPastItsDeadlineStopsAndTheNextGoesOn) {
  std::string id = phoneRecords();
  computer()->sync();  // binds the account
  std::string later = phoneRecords();
  // The page takes 20 seconds and the deadline is 300 milliseconds, so the sync can end in time
  // only by breaking off a request that is still waiting.
  web().server.control({{"pageDelaySeconds", 20}});
  ArchiveOptions hurried;
  hurried.syncDeadline = std::chrono::milliseconds(300);
  auto archive = computer(hurried);
  try {
    archive->sync();
    ADD_FAILURE() << "no error";
  } catch (const ArchiveError& error) {
    EXPECT_EQ(error.errorCase(), ArchiveError::Case::syncTooLong);
  }
  EXPECT_FALSE(archive->running());
  web().server.control({{"pageDelaySeconds", 0}});
  EXPECT_TRUE(computer()->sync().failures.empty());
  EXPECT_TRUE(complete(later));
}

// Downloads of one recording never finish: they wait until they are stopped.
class StuckDownloads : public testing::GatedArchiveTransport {
 public:
  // The base class is used for passing calls on; nothing closes its gate here, so the gate point
  // chosen has no effect.
  StuckDownloads(std::shared_ptr<RecordingArchiveTransport> inner, std::string stuck)
      : GatedArchiveTransport(std::move(inner), GateAt::accountIdentifier), stuck_(std::move(stuck)) {}
  IncomingSegmentFile downloadSegment(std::string_view id, const LocalSegment& segment, std::stop_token stop) override {
    if (id != stuck_) return GatedArchiveTransport::downloadSegment(id, segment, stop);
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is never true and nobody notifies, so only a stop request ends the wait. That
    // is why a local mutex is enough, and why a token that can never be stopped would hang here.
    wake.wait(lock, stop, [] { return false; });
    throw TaskCancellation();
  }

 private:
  std::string stuck_;
};

// The stuck download ends by cancellation, yet the sync must not end as cancelled: it reports the
// recording as too long and returns normally with the other one stored.
TEST_P(ArchiveServiceTest, ARecordingPastItsDeadlineWaitsForTheNextSyncAndTheOthersArrive) {
  std::string slow = phoneRecords();
  std::string other = phoneRecords();
  ArchiveOptions hurried;
  // Long enough for the other recording on a busy machine; the stuck one waits it out.
  hurried.recordingDeadline = std::chrono::milliseconds(1500);
  auto archive = computer(hurried, std::make_shared<StuckDownloads>(transportFor(*receiver_), slow));
  ArchiveSyncReport report = archive->sync();
  ASSERT_EQ(report.failures.size(), 1u) << report.failures.back().recordingID << ": " << report.failures.back().detail;
  EXPECT_EQ(report.failures[0].recordingID, slow);
  EXPECT_EQ(report.failures[0].reason, ArchiveError(ArchiveError::Case::recordingTooLong).what());
  EXPECT_TRUE(complete(other));
  archive.reset();
  // The same store with a transport that does not get stuck: the recording arrives without the
  // phone uploading it again.
  EXPECT_TRUE(computer()->sync().failures.empty());
  EXPECT_TRUE(complete(slow));
}

// Counts the state file's replacements while it lives.
class StateWrites {
 public:
  explicit StateWrites(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // The folder is watched and not the file, because each replacement by rename brings a new
    // file, and a watch on the old one would not follow it.
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~StateWrites() { ::close(fd_); }
  // Drains the waiting events, so a second call would count only what came later. The descriptor
  // does not block: read fails once the queue is empty, and the loop ends.
  int count() {
    int n = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;)
      for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->len && std::string(event->name) == "archive-state.json") ++n;
        // Events vary in length: len covers the name with its padding, so this step lands on the
        // next header.
        at += sizeof(inotify_event) + event->len;
      }
    return n;
  }

 private:
  int fd_;
};

TEST_P(ArchiveServiceTest, AFloodOfUnreadableEntriesIsCappedAndWrittenOnce) {
  auto archive = [&] {
    ArchiveOptions small;
    small.maxFailuresKept = 5;
    return computer(small);
  }();
  archive->sync();  // binds the account
  // Id and type are in order and only the payload cannot be read. Twelve such entries against a
  // cap of 5 give 5 listed failures, 7 merely counted and 5 names to retry.
  for (int i = 0; i < 12; ++i) {
    cloud::CloudRecord record;
    record.recordName = makeUUID();
    record.recordType = "Recording";
    record.fields["payload"] = cloud::CloudBytes{"{not json"};
    cloud_->saveRecord(CloudKitArchiveTransport::kZoneName, record, {});
  }
  // Watching starts after the sync that bound the account, so that sync's writes are not counted.
  StateWrites writes(receiver_->root());
  ArchiveSyncReport report = archive->sync();
  EXPECT_EQ(report.failures.size(), 5u);
  EXPECT_EQ(report.failuresNotListed, 7u);
  EXPECT_EQ(archive->state().retryRecords.size(), 5u);
  EXPECT_EQ(writes.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cloud, ArchiveServiceTest,
                         ::testing::Values(ArchiveCloudBackend::local, ArchiveCloudBackend::webServices),
                         [](const auto& info) { return testing::archiveCloudBackendName(info.param); });
// A derived fixture is a suite of its own and needs its own instantiation; it does not run the
// base fixture's cases again.
INSTANTIATE_TEST_SUITE_P(Cloud, ArchiveWebServiceTest, ::testing::Values(ArchiveCloudBackend::webServices),
                         [](const auto& info) { return testing::archiveCloudBackendName(info.param); });

}  // namespace
}  // namespace sonvella
