/*
 * Exercises the archive transport against a local cloud and a web services cloud, from upload
 * through change feed and download to deletion. Parameterized tests act through transport_ and use
 * db_ to inspect or alter stored records without it, so that the transport meets data it did not
 * write. Their fixture makes the folder, the cloud and the transport anew and prepares the zone
 * before the test body runs. The ArchiveChangeWalk tests need no cloud: they feed page tokens and
 * record names straight to the walk that decides when a feed must be given up.
 */
#include "cloud-archive/archive_transport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "platform/cloud/local_cloud_database.h"
#include "tests/support/archive_clouds.h"

namespace sonvella {
namespace {

namespace fs = std::filesystem;
using cloud::CloudBytes;
using cloud::CloudRecord;
using cloud::LocalCloudDatabase;
using testing::ArchiveCloudBackend;

// Tests share no state: the folder, the cloud and the transport belong to one test run. transport_
// is built on clouds_->database, while db_ is clouds_->direct, the way round the transport.
class ArchiveTransportTest : public ::testing::TestWithParam<ArchiveCloudBackend> {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("archive-transport-" + makeUUID());
    // Creating the nested folder creates folder_ as well, which segmentFile writes into without
    // making it.
    fs::create_directories(folder_ / "incoming");
    clouds_ = testing::makeArchiveCloud(GetParam(), folder_ / "cloud", fs::path(SONVELLA_BIN_DIR) / "sonvella-cloud-server");
    db_ = clouds_->direct;
    transport_ = std::make_unique<CloudKitArchiveTransport>(clouds_->database, folder_ / "incoming");
    // The zone must exist before records are saved, including those a test saves through db_.
    transport_->prepare({});
  }
  void TearDown() override {
    // The transport was built on the cloud's database and the cloud was given a path under
    // folder_, so they go in that order and the folder goes last.
    transport_.reset();
    clouds_.reset();
    fs::remove_all(folder_);
  }

  // A segment whose file holds `bytes`.
  std::pair<LocalSegment, fs::path> segmentFile(std::int64_t index, const std::string& bytes) {
    // The UUID lets one test make several files for the same index, as the digest tests do with
    // index 0.
    fs::path file = folder_ / ("source-" + std::to_string(index) + "-" + makeUUID());
    // The stream is a temporary, so the file is flushed and closed when this statement ends,
    // before a transport reads it.
    std::ofstream(file, std::ios::binary) << bytes;
    LocalSegment segment;
    segment.index = index;
    segment.filename = segmentFilename(index);
    // Digest and size come from the same bytes as the file, so the pair agrees with itself. A test
    // that wants a mismatch alters the segment or pairs a record with another file.
    segment.sha256 = sha256Hex(bytes);
    segment.byteCount = static_cast<std::int64_t>(bytes.size());
    segment.durationSeconds = 1;
    return {segment, file};
  }

  ArchiveRecording recording(const std::string& id, std::vector<LocalSegment> segments) {
    ArchiveRecording r;
    r.manifest.id = id;
    r.manifest.recordedAt = "2026-03-01T01:00:00.000Z";
    r.manifest.segments = std::move(segments);
    // segmentFile gives a segment one second, so the count is also the total: three segments make
    // 3.0 seconds.
    r.manifest.durationSeconds = static_cast<double>(r.manifest.segments.size());
    r.manifest.finalized = true;
    r.manifest.revision = 1;
    r.manifest.timeZoneIdentifier = "Asia/Shanghai";
    r.updatedAt = "2026-03-01T02:00:00.000Z";
    return r;
  }

  // Runs f once and checks the case of the ArchiveError it throws. An exception of another type is
  // not caught here and fails the test by escaping, so a CloudError or LocalIntegrityError cannot
  // pass for the expected refusal.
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
  // Held through the base type; the account test casts it down to reach the web server's controls.
  std::unique_ptr<testing::ArchiveCloud> clouds_;
  // The cloud's database itself, for changes made behind the transport's back.
  std::shared_ptr<LocalCloudDatabase> db_;
  std::unique_ptr<CloudKitArchiveTransport> transport_;
};

// The id is uploaded in upper case to tell two rules apart: record names and the recordingID field
// are lower-cased, while the recording inside the payload comes back spelled as it was uploaded.
TEST_P(ArchiveTransportTest, RecordingsAndSegmentsRoundTripUnderTheSharedSchema) {
  std::string id = "5B0C2A5E-2F0B-4C53-9A55-0D6F3C2B7A10";
  auto [segment, file] = segmentFile(0, "first segment bytes");
  transport_->uploadSegment(id, segment, file, {});
  ArchiveRecording uploaded = recording(id, {segment});
  uploaded.title = "周一例会";
  transport_->uploadRecording(uploaded, {});

  // A segment's record name is the lower-case id, a hyphen and the segment's filename, so that
  // index 0 ends in -segment-0000.m4a.
  CloudRecord stored = db_->fetchRecord("Recordings", "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10-segment-0000.m4a", {});
  EXPECT_EQ(stored.recordType, "AudioSegment");
  EXPECT_EQ(*stored.stringField("recordingID"), "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10");
  CloudRecord payload = db_->fetchRecord("Recordings", "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10", {});
  // The exact bytes matter beyond this test: RecordingArchive hashes the same archivePayload to
  // decide whether a recording has changed since its last upload.
  EXPECT_EQ(payload.bytesField("payload")->data, archivePayload(uploaded.toJson()));

  EXPECT_EQ(transport_->fetchRecording(toLowerASCII(id), {}), uploaded);
  // No token asks for the feed from its beginning.
  ArchiveChangePage page = transport_->fetchChanges(std::nullopt, {});
  ASSERT_EQ(page.recordings.size(), 1u) << "segment records are not part of the page";
  EXPECT_EQ(page.recordings[0], uploaded);

  IncomingSegmentFile copy = transport_->downloadSegment(id, segment, {});
  EXPECT_EQ(copy.path.parent_path(), folder_ / "incoming");
  EXPECT_EQ(files::readFile(copy.path), "first segment bytes");
  EXPECT_EQ(copy.sha256, segment.sha256);
  // Hashing through the descriptor checks the open file itself, whatever its path names by now.
  // Intake is handed this object, so the descriptor has to carry the verified bytes.
  EXPECT_EQ(sha256DescriptorHex(copy.fd.get(), copy.path), segment.sha256) << "the descriptor is the copy";
}

// Both segments have index 0 and therefore one filename and one record name; their digests alone
// tell them apart. The second upload must fail and leave the first bytes in place, which the
// download at the end confirms.
TEST_P(ArchiveTransportTest, ASegmentRecordWithAnotherDigestIsNeverOverwritten) {
  std::string id = makeUUID();
  auto [first, firstFile] = segmentFile(0, "the phone's bytes");
  auto [other, otherFile] = segmentFile(0, "different bytes under the same name");
  transport_->uploadSegment(id, first, firstFile, {});
  expectArchiveError(ArchiveError::Case::invalidCloudData, [&] { transport_->uploadSegment(id, other, otherFile, {}); });
  EXPECT_EQ(files::readFile(transport_->downloadSegment(id, first, {}).path), "the phone's bytes");
}

TEST_P(ArchiveTransportTest, DownloadsOfBytesThatAreNotTheSegmentsAreRefused) {
  std::string id = makeUUID();
  auto [segment, file] = segmentFile(0, "the phone's bytes");
  transport_->uploadSegment(id, segment, file, {});
  // The cloud holds other, internally consistent bytes under the record's unchanged digest.
  auto [forged, forgedFile] = segmentFile(0, "bytes the cloud considers valid");
  // The record is fetched, changed and saved back so that every field except audio stays as the
  // transport wrote it, the digest included.
  CloudRecord record = db_->fetchRecord("Recordings", CloudKitArchiveTransport::segmentRecordName(id, segment.filename), {});
  record.fields["audio"] = cloud::CloudAsset{forgedFile, {}, forged.byteCount};
  db_->saveRecord("Recordings", record, {});

  expectArchiveError(ArchiveError::Case::invalidCloudData, [&] { transport_->downloadSegment(id, segment, {}); });
  EXPECT_TRUE(files::listFolderNames(folder_ / "incoming").empty()) << "no copy is left behind";

  // Here the caller's expectation is what differs: this digest matches neither the record's nor
  // that of the bytes now stored.
  LocalSegment otherDigest = segment;
  otherDigest.sha256 = sha256Hex("something else");
  expectArchiveError(ArchiveError::Case::invalidCloudData, [&] { transport_->downloadSegment(id, otherDigest, {}); });
}

// A database that does something to each asset copy after writing it, before the transport
// opens it: the gap between the database's write and the transport's descriptor.
class TamperingCloudDatabase final : public cloud::CloudDatabase {
 public:
  TamperingCloudDatabase(std::shared_ptr<cloud::CloudDatabase> inner, std::function<void(const fs::path&)> tamper)
      : inner_(std::move(inner)), tamper_(std::move(tamper)) {}
  // Everything except fetchAsset is passed straight on, so a download finds the real records and
  // meets the tampering at the asset copy alone.
  cloud::CloudAccountStatus accountStatus(std::stop_token s) override { return inner_->accountStatus(s); }
  std::string currentUserRecordName(std::stop_token s) override { return inner_->currentUserRecordName(s); }
  void saveZone(const std::string& z, std::stop_token s) override { inner_->saveZone(z, s); }
  void saveZoneSubscription(const std::string& id, const std::string& z, std::stop_token s) override {
    inner_->saveZoneSubscription(id, z, s);
  }
  CloudRecord fetchRecord(const std::string& z, const std::string& n, std::stop_token s) override {
    return inner_->fetchRecord(z, n, s);
  }
  CloudRecord saveRecord(const std::string& z, const CloudRecord& r, std::stop_token s) override {
    return inner_->saveRecord(z, r, s);
  }
  void deleteRecord(const std::string& z, const std::string& n, std::stop_token s) override {
    inner_->deleteRecord(z, n, s);
  }
  cloud::CloudZoneChanges fetchZoneChanges(const std::string& z, const std::optional<std::string>& t,
                                           const std::vector<std::string>& k, int l, std::stop_token s) override {
    return inner_->fetchZoneChanges(z, t, k, l, s);
  }
  std::string fetchAsset(const cloud::CloudAsset& a, const fs::path& d, std::stop_token s) override {
    // The digest is kept from before the tampering and returned unchanged: it was true of the
    // bytes written, but path d may name another file by the time the transport opens it.
    std::string sha256 = inner_->fetchAsset(a, d, s);
    tamper_(d);
    return sha256;
  }

 private:
  std::shared_ptr<cloud::CloudDatabase> inner_;
  std::function<void(const fs::path&)> tamper_;
};

// The digest the database took belongs to the file it wrote: a copy whose name was given to
// another file before the transport opened it is refused, never handed on with that digest.
TEST_P(ArchiveTransportTest, ADownloadSwappedAfterItWasHashedIsRefused) {
  // The length matters as well: these are 17 bytes, and the two link rows write 17 x's so that a
  // size check cannot tell the files apart.
  const std::string bytes = "the phone's bytes";
  const fs::path elsewhere = folder_ / "elsewhere";
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> tamper;
  };
  const Row rows[] = {
      {"replaced by a file of another size",
       [&](const fs::path& copy) {
         // 25 bytes against the expected 17, so the size already gives this one away. The rename
         // replaces the copy in one step and leaves nothing at elsewhere.
         std::ofstream(elsewhere, std::ios::binary) << "other bytes, other length";
         fs::rename(elsewhere, copy);
       }},
      {"replaced by a link to another file",
       [&](const fs::path& copy) {
         std::ofstream(elsewhere, std::ios::binary) << std::string(bytes.size(), 'x');
         // The copy has to go first, since making a link fails when its path already exists.
         fs::remove(copy);
         fs::create_symlink(elsewhere, copy);
       }},
      {"replaced by a file with another name elsewhere",
       [&](const fs::path& copy) {
         // The hardest row to notice: a hard link is a regular file of the right size, so neither
         // a size check nor a refusal of symbolic links would catch it.
         std::ofstream(elsewhere, std::ios::binary) << std::string(bytes.size(), 'x');
         fs::remove(copy);
         fs::create_hard_link(elsewhere, copy);
       }},
  };
  std::string id = makeUUID();
  auto [segment, file] = segmentFile(0, bytes);
  transport_->uploadSegment(id, segment, file, {});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts the row without the file an earlier one left: the symlink row leaves it behind, the
    // rename row moves it away. Removing a path that does not exist is no error.
    fs::remove(elsewhere);
    // Only the download goes through the tampering database; the segment was uploaded once,
    // untouched, by transport_. Both transports use the same incoming folder, so the emptiness
    // check below covers this one's copies.
    CloudKitArchiveTransport tampered(std::make_shared<TamperingCloudDatabase>(clouds_->database, row.tamper),
                                      folder_ / "incoming");
    expectArchiveError(ArchiveError::Case::invalidCloudData, [&] { tampered.downloadSegment(id, segment, {}); });
    EXPECT_TRUE(files::listFolderNames(folder_ / "incoming").empty()) << "no copy is left behind";
  }
}

// Three segments cover three ways a record can stand when the deletion arrives: s0 is present and
// listed, s1 is listed but already gone, and s2 is present but named by the recording's manifest
// alone. All of them must be absent afterwards.
TEST_P(ArchiveTransportTest, DeletionsMergeAndRemoveTheRecordingsRecordsEvenWhenSomeAreGone) {
  std::string id = makeUUID();
  auto [s0, f0] = segmentFile(0, "zero");
  auto [s1, f1] = segmentFile(1, "one");
  auto [s2, f2] = segmentFile(2, "two, never listed in any deletion");
  transport_->uploadSegment(id, s0, f0, {});
  transport_->uploadSegment(id, s1, f1, {});
  transport_->uploadSegment(id, s2, f2, {});
  transport_->uploadRecording(recording(id, {s0, s1, s2}), {});
  db_->deleteRecord("Recordings", CloudKitArchiveTransport::segmentRecordName(id, s1.filename), {});

  transport_->uploadDeletion({id, "2026-03-02T00:00:00.000Z", {"segment-0001.m4a", "segment-0000.m4a"}}, {});
  // The upper-case id must reach the same deletion record as the call before. It also lists
  // segment-0009, which was never uploaded, and that must not make the deletion fail.
  transport_->uploadDeletion({toUpperASCII(id), "2026-03-01T00:00:00.000Z", {"segment-0009.m4a", "segment-0000.m4a"}}, {});

  auto deletion = transport_->fetchDeletion(id, {});
  ASSERT_TRUE(deletion);
  // The earlier time wins although it was uploaded second: 2 March, then 1 March, gives 1 March.
  // The filenames are joined, sorted and stripped of repeats, so 1, 0 and 9, 0 become 0, 1, 9.
  EXPECT_EQ(deletion->createdAt, "2026-03-01T00:00:00.000Z");
  EXPECT_EQ(deletion->segmentFilenames,
            (std::vector<std::string>{"segment-0000.m4a", "segment-0001.m4a", "segment-0009.m4a"}));
  // The transport reports an absent recording as an empty result, whereas the database below
  // throws for an absent record.
  EXPECT_FALSE(transport_->fetchRecording(id, {}));
  for (const auto& s : {s0, s1, s2})
    EXPECT_THROW(db_->fetchRecord("Recordings", CloudKitArchiveTransport::segmentRecordName(id, s.filename), {}),
                 cloud::CloudError);

  // Anything for a deleted recording is refused from now on.
  auto expectDeleted = [](auto&& f) {
    try {
      f();
      ADD_FAILURE() << "no error";
    } catch (const LocalIntegrityError& error) {
      // The type matters to RecordingArchive, which takes this case as a recording with nothing
      // left to receive and does not list it as a failure.
      EXPECT_EQ(error.errorCase(), LocalIntegrityError::Case::deleted);
    }
  };
  expectDeleted([&] { transport_->uploadSegment(id, s0, f0, {}); });
  expectDeleted([&] { transport_->uploadRecording(recording(id, {s0}), {}); });
  expectDeleted([&] { transport_->downloadSegment(id, s0, {}); });
  expectArchiveError(ArchiveError::Case::invalidCloudData,
                     [&] { transport_->uploadDeletion({"not-a-uuid", "2026-03-01T00:00:00.000Z", {}}, {}); });
}

TEST_P(ArchiveTransportTest, TheChangeFeedComesInPagesAndSetsUnreadableRecordsApart) {
  std::set<std::string> ids;
  // Enough recordings to need more than one page, which the check on pages below confirms;
  // otherwise the loop would not show that tokens are followed.
  for (int i = 0; i < 230; ++i) {
    std::string id = makeUUID();
    ids.insert(id);
    // Just the segment's description is used and its audio is not uploaded, so a recording record
    // is accepted without its segment records being there.
    transport_->uploadRecording(recording(id, {segmentFile(0, "x").first}), {});
  }
  // Records the archive cannot use: no payload, a payload that is not JSON.
  std::string bare = makeUUID(), garbled = makeUUID();
  for (const auto& [name, payload] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {bare, std::nullopt}, {garbled, "{not json"}}) {
    CloudRecord record;
    record.recordName = name;
    record.recordType = "Recording";
    record.fields["recordingID"] = name;
    if (payload) record.fields["payload"] = CloudBytes{*payload};
    // Saved through db_, because uploadRecording writes a payload of its own making.
    db_->saveRecord("Recordings", record, {});
  }

  // Sets, because the order in which the feed delivers records is not under test.
  std::set<std::string> seen, unreadable;
  std::optional<std::string> token;
  int pages = 0;
  for (;;) {
    ArchiveChangePage page = transport_->fetchChanges(token, {});
    ++pages;
    for (const auto& r : page.recordings) seen.insert(r.manifest.id);
    for (const auto& u : page.unreadable) unreadable.insert(u.recordingID);
    // Taken from the last page too, before the loop ends: the incremental fetch further down
    // starts from it.
    token = page.syncToken;
    if (!page.moreComing) break;
  }
  EXPECT_EQ(seen, ids);
  EXPECT_EQ(unreadable, (std::set<std::string>{bare, garbled}));
  EXPECT_GT(pages, 1);

  // From the last token only what changed since.
  std::string later = makeUUID();
  transport_->uploadRecording(recording(later, {segmentFile(0, "y").first}), {});
  ArchiveChangePage next = transport_->fetchChanges(token, {});
  // Stops the test here if the page is empty, since the next line reads its first element.
  ASSERT_EQ(next.recordings.size(), 1u);
  EXPECT_EQ(next.recordings[0].manifest.id, later);
  EXPECT_FALSE(next.moreComing);
}

TEST(ArchiveChangeWalkTest, AFeedThatMakesNoProgressEndsTheWalk) {
  // pagesBefore and recordsBefore preload the walk's counters, so a limit is tested with one call
  // to count instead of thousands.
  struct Case {
    const char* name;
    std::optional<std::string> asked;
    std::string returned;
    bool more;
    int pagesBefore;
    std::int64_t recordsBefore;
    bool stops;
  };
  // A repeated token is a fault only while more is promised: asking with t1 and getting t1 again
  // would fetch the same page for ever, but at the end it just means nothing changed. The limit
  // rows start at the limit, so one further page, or its single record, goes over.
  const Case cases[] = {
      {"first page", std::nullopt, "t1", true, 0, 0, false},
      {"a new token", "t1", "t2", true, 5, 1000, false},
      {"the same token, more coming", "t1", "t1", true, 5, 1000, true},
      {"the same token, at the end", "t1", "t1", false, 5, 1000, false},
      {"past the page limit", "t1", "t2", true, ArchiveChangeWalk::kMaxPages, 0, true},
      {"past the record limit", "t1", "t2", true, 1, ArchiveChangeWalk::kMaxRecords, true},
  };
  auto expectStops = [](auto&& count) {
    try {
      count();
      ADD_FAILURE() << "went on";
    } catch (const ArchiveError& error) {
      EXPECT_EQ(error.errorCase(), ArchiveError::Case::changeFeedRepeats);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArchiveChangeWalk walk;
    walk.pages = c.pagesBefore;
    walk.records = c.recordsBefore;
    // A name the walk has not met, so the check for stale pages plays no part in these rows.
    const std::vector<std::string> names = {"new-record"};
    if (c.stops) expectStops([&] { walk.count(c.asked, c.returned, c.more, names); });
    else EXPECT_NO_THROW(walk.count(c.asked, c.returned, c.more, names));
  }

  // A feed whose token moves on but whose pages bring only records this walk has met stops
  // within 50 pages; repeats now and then among new records do not stop it.
  ArchiveChangeWalk cycling;
  const std::vector<std::string> page = {"a", "b", "c"};
  // Makes a, b and c known to the walk, so every page after this one is stale.
  cycling.count(std::nullopt, "t0", true, page);
  int pages = 1;
  expectStops([&] {
    // Asks with t0 and returns t1, then t1 and t2, and so on, so the repeated-token check cannot
    // be what stops it. The loop has no end of its own; the exception from count leaves it.
    for (;; ++pages) cycling.count("t" + std::to_string(pages - 1), "t" + std::to_string(pages), true, page);
  });
  // The call that throws skips the increment, so pages is the number of stale pages counted,
  // including the one that ended the walk.
  EXPECT_LE(pages, ArchiveChangeWalk::kMaxStalePages + 2);
  ArchiveChangeWalk growing;
  for (int i = 0; i < 200; ++i) {
    std::vector<std::string> names = {"r" + std::to_string(i)};
    if (i % 5 == 0) names = page;  // a page of repeats every fifth page, 40 in all
    EXPECT_NO_THROW(growing.count("t" + std::to_string(i), "t" + std::to_string(i + 1), true, names)) << i;
  }
}

TEST(ArchiveChangeWalkTest, RecordNamesLeadToTheirRecording) {
  // RecordingArchive stores bare record names to retry and derives the recording from them, so
  // even an odd name must give a result. The deleted- prefix is dropped, a segment suffix is cut
  // off, a UUID is lower-cased, and a name that fits none of these comes back whole.
  const std::pair<const char*, const char*> cases[] = {
      {"5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10", "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10"},
      {"deleted-5B0C2A5E-2F0B-4C53-9A55-0D6F3C2B7A10", "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10"},
      {"5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10-segment-0003.m4a", "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10"},
      {"deleted-not-a-uuid", "not-a-uuid"},
      {"odd.name", "odd.name"},
  };
  for (const auto& [name, id] : cases) EXPECT_EQ(recordingIDOfRecordName(name), id) << name;
}

TEST_P(ArchiveTransportTest, TheAccountMustBeAvailable) {
  std::string name = transport_->accountIdentifier({});
  EXPECT_FALSE(name.empty());
  // The identifier has to be stable: RecordingArchive compares it with the account it stored and
  // refuses to go on when they differ.
  EXPECT_EQ(transport_->accountIdentifier({}), name);
  if (GetParam() == ArchiveCloudBackend::local) {
    db_->setAccountStatus(cloud::CloudAccountStatus::noAccount);
    expectArchiveError(ArchiveError::Case::unavailable, [&] { transport_->accountIdentifier({}); });
    return;
  }
  // On the web the account is the sign-in: once it lapses the error says so, so the app can offer
  // the sign-in, instead of reading as an unavailable cloud.
  auto& web = static_cast<testing::WebArchiveCloud&>(*clouds_);
  web.server.control({{"fail421", 1}});
  // Caught by hand because this must surface as a CloudError, which expectArchiveError would let
  // escape.
  try {
    transport_->accountIdentifier({});
    ADD_FAILURE() << "no error";
  } catch (const cloud::CloudError& error) {
    EXPECT_EQ(error.kind(), cloud::CloudErrorKind::authenticationRequired) << error.what();
  }
  EXPECT_THROW(transport_->accountIdentifier({}), cloud::CloudError) << "the lapsed sign-in is not sent again";
}

// Runs every TEST_P of the fixture once per backend, with the backend's name in the test name; the
// plain TEST cases are unaffected.
INSTANTIATE_TEST_SUITE_P(Cloud, ArchiveTransportTest,
                         ::testing::Values(ArchiveCloudBackend::local, ArchiveCloudBackend::webServices),
                         [](const auto& info) { return testing::archiveCloudBackendName(info.param); });

}  // namespace
}  // namespace sonvella
