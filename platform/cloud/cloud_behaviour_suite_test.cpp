// What every CloudDatabase backend must do, in CloudKit's terms. See cloud_behaviour_suite.h for
// how a backend joins the table.
#include "platform/cloud/cloud_behaviour_suite.h"

#include <algorithm>
#include <set>

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"

namespace sonvella::cloud {
namespace fs = std::filesystem;

void CloudBehaviourTest::SetUp() {
  folder_ = fs::temp_directory_path() / ("cloud-behaviour-" + makeUUID());
  fs::create_directories(folder_);
  db_ = GetParam().make(folder_);
}

void CloudBehaviourTest::TearDown() {
  db_.reset();
  fs::remove_all(folder_);
}

fs::path CloudBehaviourTest::writeFile(const std::string& name, const std::string& bytes) {
  fs::path path = folder_ / name;
  files::writeFileAtomically(path, bytes);
  return path;
}

std::string CloudBehaviourTest::readFile(const fs::path& path) { return files::readFile(path); }

namespace {

const std::string kZone = "Recordings";
const std::vector<std::string> kSmallKeys = {"payload", "recordingID", "sha256"};

CloudRecord makeRecord(const std::string& name, std::map<std::string, CloudFieldValue> fields,
                       const std::string& type = "Recording") {
  return CloudRecord{name, type, std::nullopt, std::move(fields)};
}

// Bytes that are no valid text: every byte value, a NUL among them.
std::string binaryBytes(size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return out;
}

template <typename Call>
CloudErrorKind errorKindOf(Call&& call) {
  try {
    call();
  } catch (const CloudError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "no CloudError";
  return CloudErrorKind::internalError;
}

struct FeedResult {
  std::map<std::string, CloudRecord> modified;
  std::set<std::string> deleted;
  std::string token;
  int pages = 0;
  std::vector<size_t> pageSizes;
};

// Follows the feed until nothing more waits, as the archive's zone read does: a record reported
// deleted leaves the map, a later modification puts it back.
FeedResult readFeed(CloudDatabase& db, std::optional<std::string> token, int limit,
                    const std::vector<std::string>& desiredKeys = kSmallKeys) {
  FeedResult result;
  for (;;) {
    CloudZoneChanges page = db.fetchZoneChanges(kZone, token, desiredKeys, limit, {});
    ++result.pages;
    result.pageSizes.push_back(page.modified.size() + page.deleted.size());
    EXPECT_LE(page.modified.size() + page.deleted.size(), static_cast<size_t>(std::min(limit, 200)));
    for (auto& record : page.modified) {
      result.deleted.erase(record.recordName);
      result.modified[record.recordName] = std::move(record);
    }
    for (const auto& name : page.deleted) {
      result.modified.erase(name);
      result.deleted.insert(name);
    }
    EXPECT_FALSE(page.syncToken.empty());
    token = page.syncToken;
    if (!page.moreComing) break;
    if (result.pages > 10000) {
      ADD_FAILURE() << "the feed never ends";
      break;
    }
  }
  result.token = *token;
  return result;
}

TEST_P(CloudBehaviourTest, AccountIsAvailableWithAStableUserRecordName) {
  EXPECT_EQ(db_->accountStatus({}), CloudAccountStatus::available);
  std::string name = db_->currentUserRecordName({});
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(db_->currentUserRecordName({}), name);
}

TEST_P(CloudBehaviourTest, RecordCreateReplaceFetchDelete) {
  db_->saveZone(kZone, {});
  CloudRecord created = db_->saveRecord(
      kZone, makeRecord("rec-1", {{"recordingID", std::string("rec-1")}, {"payload", CloudBytes{binaryBytes(700, 1)}}}),
      {});
  ASSERT_TRUE(created.recordChangeTag);
  EXPECT_EQ(created.recordName, "rec-1");
  EXPECT_EQ(created.recordType, "Recording");

  CloudRecord fetched = db_->fetchRecord(kZone, "rec-1", {});
  EXPECT_EQ(fetched, created);
  ASSERT_NE(fetched.bytesField("payload"), nullptr);
  EXPECT_EQ(fetched.bytesField("payload")->data, binaryBytes(700, 1));
  EXPECT_EQ(*fetched.stringField("recordingID"), "rec-1");

  // A second create of the same name is a conflict and changes nothing.
  EXPECT_EQ(errorKindOf([&] { db_->saveRecord(kZone, makeRecord("rec-1", {{"recordingID", std::string("x")}}), {}); }),
            CloudErrorKind::conflict);

  // Replacing with the current tag: new tag, the new field set (a field left out is gone).
  CloudRecord update = fetched;
  update.fields = {{"payload", CloudBytes{"second"}}};
  CloudRecord replaced = db_->saveRecord(kZone, update, {});
  ASSERT_TRUE(replaced.recordChangeTag);
  EXPECT_NE(*replaced.recordChangeTag, *created.recordChangeTag);
  CloudRecord afterReplace = db_->fetchRecord(kZone, "rec-1", {});
  EXPECT_EQ(afterReplace.fields, update.fields);
  EXPECT_EQ(afterReplace.recordChangeTag, replaced.recordChangeTag);

  // The stale tag (and a tag the server never gave) is a conflict; the record keeps its state.
  for (const std::string& tag : {*created.recordChangeTag, std::string("not-a-tag")}) {
    CloudRecord stale = fetched;
    stale.recordChangeTag = tag;
    stale.fields = {{"payload", CloudBytes{"stale"}}};
    EXPECT_EQ(errorKindOf([&] { db_->saveRecord(kZone, stale, {}); }), CloudErrorKind::conflict) << tag;
  }
  EXPECT_EQ(db_->fetchRecord(kZone, "rec-1", {}), afterReplace);

  db_->deleteRecord(kZone, "rec-1", {});
  EXPECT_EQ(errorKindOf([&] { db_->fetchRecord(kZone, "rec-1", {}); }), CloudErrorKind::unknownItem);
  // Replacing a record that is gone is unknownItem; creating it anew works.
  EXPECT_EQ(errorKindOf([&] { db_->saveRecord(kZone, afterReplace, {}); }), CloudErrorKind::unknownItem);
  CloudRecord again = db_->saveRecord(kZone, makeRecord("rec-1", {{"recordingID", std::string("again")}}), {});
  EXPECT_EQ(*db_->fetchRecord(kZone, "rec-1", {}).stringField("recordingID"), "again");
  EXPECT_NE(again.recordChangeTag, replaced.recordChangeTag);
}

TEST_P(CloudBehaviourTest, UnknownItemIsCloudKitCodeEleven) {
  db_->saveZone(kZone, {});
  try {
    db_->fetchRecord(kZone, "never-saved", {});
    FAIL() << "fetched a record that was never saved";
  } catch (const CloudError& error) {
    EXPECT_EQ(error.kind(), CloudErrorKind::unknownItem);
    EXPECT_EQ(error.code(), 11);
  }
  EXPECT_EQ(errorKindOf([&] { db_->deleteRecord(kZone, "never-saved", {}); }), CloudErrorKind::unknownItem);
  db_->saveRecord(kZone, makeRecord("once", {}), {});
  db_->deleteRecord(kZone, "once", {});
  EXPECT_EQ(errorKindOf([&] { db_->deleteRecord(kZone, "once", {}); }), CloudErrorKind::unknownItem);
}

TEST_P(CloudBehaviourTest, ZoneMustBeSavedFirst) {
  EXPECT_EQ(errorKindOf([&] { db_->saveRecord(kZone, makeRecord("a", {}), {}); }), CloudErrorKind::zoneNotFound);
  EXPECT_EQ(errorKindOf([&] { db_->fetchZoneChanges(kZone, std::nullopt, {}, 200, {}); }),
            CloudErrorKind::zoneNotFound);
  EXPECT_EQ(errorKindOf([&] { db_->saveZoneSubscription("recordings-changed", kZone, {}); }),
            CloudErrorKind::zoneNotFound);
}

TEST_P(CloudBehaviourTest, ZoneAndSubscriptionSavedTwice) {
  db_->saveZone(kZone, {});
  db_->saveZoneSubscription("recordings-changed", kZone, {});
  db_->saveRecord(kZone, makeRecord("kept", {{"recordingID", std::string("kept")}}), {});
  // Saving again succeeds and leaves the zone's records alone.
  db_->saveZone(kZone, {});
  db_->saveZoneSubscription("recordings-changed", kZone, {});
  EXPECT_EQ(*db_->fetchRecord(kZone, "kept", {}).stringField("recordingID"), "kept");
}

TEST_P(CloudBehaviourTest, AssetsRoundTripByDigest) {
  db_->saveZone(kZone, {});
  // Larger than one copy piece, so a transfer runs in several parts.
  std::string audio = binaryBytes(1536 * 1024 + 17, 3);
  std::string digest = sha256Hex(audio);
  fs::path source = writeFile("segment.m4a", audio);
  CloudRecord saved = db_->saveRecord(
      kZone, makeRecord("rec-segment-0001.m4a", {{"sha256", digest}, {"audio", CloudAsset{source, "", std::nullopt}}},
                        "AudioSegment"),
      {});
  const CloudAsset* savedAsset = saved.assetField("audio");
  ASSERT_NE(savedAsset, nullptr);
  EXPECT_FALSE(savedAsset->file);
  EXPECT_FALSE(savedAsset->reference.empty());
  EXPECT_EQ(savedAsset->size, static_cast<std::int64_t>(audio.size()));

  const CloudAsset* fetchedAsset = nullptr;
  CloudRecord fetched = db_->fetchRecord(kZone, "rec-segment-0001.m4a", {});
  fetchedAsset = fetched.assetField("audio");
  ASSERT_NE(fetchedAsset, nullptr);
  // An existing destination is replaced whole.
  fs::path destination = writeFile("download.m4a", "old bytes");
  // The digest handed back is that of the bytes written.
  EXPECT_EQ(db_->fetchAsset(*fetchedAsset, destination, {}), digest);
  EXPECT_EQ(sha256Hex(readFile(destination)), digest);

  // The same bytes in a second record; deleting the first leaves the second's asset whole.
  fs::path copy = writeFile("same.m4a", audio);
  CloudRecord twin = db_->saveRecord(
      kZone, makeRecord("other-segment-0001.m4a", {{"sha256", digest}, {"audio", CloudAsset{copy, "", std::nullopt}}},
                        "AudioSegment"),
      {});
  db_->deleteRecord(kZone, "rec-segment-0001.m4a", {});
  fs::path second = folder_ / "second.m4a";
  db_->fetchAsset(*db_->fetchRecord(kZone, "other-segment-0001.m4a", {}).assetField("audio"), second, {});
  EXPECT_EQ(readFile(second), audio);

  // Replacing the asset with other bytes serves the new bytes.
  std::string other = binaryBytes(4000, 9);
  CloudRecord replace = db_->fetchRecord(kZone, "other-segment-0001.m4a", {});
  replace.fields["audio"] = CloudAsset{writeFile("other.m4a", other), "", std::nullopt};
  db_->saveRecord(kZone, replace, {});
  fs::path third = folder_ / "third.m4a";
  EXPECT_EQ(db_->fetchAsset(*db_->fetchRecord(kZone, "other-segment-0001.m4a", {}).assetField("audio"), third, {}),
            sha256Hex(other));
  EXPECT_EQ(readFile(third), other);
  EXPECT_TRUE(twin.assetField("audio"));
}

TEST_P(CloudBehaviourTest, ZoneChangesAcrossPagesAndDeletions) {
  db_->saveZone(kZone, {});
  const int count = 230;
  for (int i = 0; i < count; ++i) {
    std::string name = "rec-" + std::to_string(i);
    db_->saveRecord(kZone, makeRecord(name, {{"recordingID", name}, {"payload", CloudBytes{binaryBytes(300, i)}}}),
                    {});
  }

  FeedResult all = readFeed(*db_, std::nullopt, 200);
  EXPECT_EQ(all.modified.size(), static_cast<size_t>(count));
  EXPECT_TRUE(all.deleted.empty());
  EXPECT_EQ(all.pages, 2);
  EXPECT_EQ(all.pageSizes.front(), 200u);
  EXPECT_EQ(*all.modified.at("rec-17").stringField("recordingID"), "rec-17");
  EXPECT_EQ(all.modified.at("rec-17").bytesField("payload")->data, binaryBytes(300, 17));

  // Nothing new: an empty page, no more coming.
  CloudZoneChanges none = db_->fetchZoneChanges(kZone, all.token, kSmallKeys, 200, {});
  EXPECT_TRUE(none.modified.empty());
  EXPECT_TRUE(none.deleted.empty());
  EXPECT_FALSE(none.moreComing);

  // After the token: one record changed twice, two deleted, one added, one added and deleted again.
  for (const char* payload : {"first", "second"}) {
    CloudRecord record = db_->fetchRecord(kZone, "rec-5", {});
    record.fields["payload"] = CloudBytes{payload};
    db_->saveRecord(kZone, record, {});
  }
  db_->deleteRecord(kZone, "rec-0", {});
  db_->deleteRecord(kZone, "rec-229", {});
  db_->saveRecord(kZone, makeRecord("rec-new", {{"recordingID", std::string("rec-new")}}), {});
  db_->saveRecord(kZone, makeRecord("rec-gone", {}), {});
  db_->deleteRecord(kZone, "rec-gone", {});

  FeedResult since = readFeed(*db_, all.token, 200);
  EXPECT_EQ(since.modified.size(), 2u);
  ASSERT_TRUE(since.modified.count("rec-5"));
  EXPECT_EQ(since.modified.at("rec-5").bytesField("payload")->data, "second");
  EXPECT_TRUE(since.modified.count("rec-new"));
  EXPECT_TRUE(since.deleted.count("rec-0"));
  EXPECT_TRUE(since.deleted.count("rec-229"));
  EXPECT_FALSE(since.modified.count("rec-gone"));
  // The changed record is reported once, at its latest state.
  EXPECT_EQ(since.pageSizes.front(), since.modified.size() + since.deleted.size());

  // From the beginning again, in small pages: the zone as it is now.
  FeedResult now = readFeed(*db_, std::nullopt, 7);
  EXPECT_EQ(now.modified.size(), static_cast<size_t>(count - 2 + 1));
  EXPECT_FALSE(now.modified.count("rec-0"));
  EXPECT_GT(now.pages, count / 7);
  for (size_t i = 0; i + 1 < now.pageSizes.size(); ++i) EXPECT_EQ(now.pageSizes[i], 7u);
}

TEST_P(CloudBehaviourTest, DesiredKeysLeaveOtherFieldsOut) {
  db_->saveZone(kZone, {});
  std::string audio = binaryBytes(5000, 4);
  db_->saveRecord(kZone,
                  makeRecord("rec-segment-0000.m4a",
                             {{"recordingID", std::string("rec")},
                              {"sha256", sha256Hex(audio)},
                              {"audio", CloudAsset{writeFile("a.m4a", audio), "", std::nullopt}},
                              {"note", std::string("not asked for")}},
                             "AudioSegment"),
                  {});
  CloudZoneChanges small = db_->fetchZoneChanges(kZone, std::nullopt, kSmallKeys, 200, {});
  ASSERT_EQ(small.modified.size(), 1u);
  const CloudRecord& record = small.modified.front();
  EXPECT_EQ(record.recordType, "AudioSegment");
  EXPECT_TRUE(record.recordChangeTag);
  EXPECT_EQ(record.fields.size(), 2u);
  EXPECT_EQ(*record.stringField("sha256"), sha256Hex(audio));
  EXPECT_FALSE(record.fields.count("audio"));
  EXPECT_FALSE(record.fields.count("note"));

  CloudZoneChanges everything = db_->fetchZoneChanges(kZone, std::nullopt, {}, 200, {});
  ASSERT_EQ(everything.modified.size(), 1u);
  ASSERT_NE(everything.modified.front().assetField("audio"), nullptr);
  EXPECT_EQ(everything.modified.front().assetField("audio")->size, 5000);
  EXPECT_EQ(everything.modified.front().fields.size(), 4u);
}

TEST_P(CloudBehaviourTest, StoppedOperationsEndWithCancellationAndChangeNothing) {
  db_->saveZone(kZone, {});
  CloudRecord kept = db_->saveRecord(
      kZone, makeRecord("kept", {{"audio", CloudAsset{writeFile("a.m4a", binaryBytes(3000, 1)), "", std::nullopt}}}),
      {});
  std::stop_source source;
  source.request_stop();
  std::stop_token stop = source.get_token();
  EXPECT_THROW(db_->accountStatus(stop), TaskCancellation);
  EXPECT_THROW(db_->currentUserRecordName(stop), TaskCancellation);
  EXPECT_THROW(db_->saveZone("Other", stop), TaskCancellation);
  EXPECT_THROW(db_->saveZoneSubscription("recordings-changed", kZone, stop), TaskCancellation);
  EXPECT_THROW(db_->saveRecord(kZone,
                               makeRecord("new", {{"audio", CloudAsset{writeFile("b.m4a", "x"), "", std::nullopt}}}),
                               stop),
               TaskCancellation);
  EXPECT_THROW(db_->fetchRecord(kZone, "kept", stop), TaskCancellation);
  EXPECT_THROW(db_->deleteRecord(kZone, "kept", stop), TaskCancellation);
  EXPECT_THROW(db_->fetchZoneChanges(kZone, std::nullopt, {}, 200, stop), TaskCancellation);
  fs::path destination = folder_ / "asset.m4a";
  EXPECT_THROW(db_->fetchAsset(*kept.assetField("audio"), destination, stop), TaskCancellation);

  EXPECT_FALSE(fs::exists(destination));
  EXPECT_EQ(errorKindOf([&] { db_->fetchRecord(kZone, "new", {}); }), CloudErrorKind::unknownItem);
  EXPECT_EQ(errorKindOf([&] { db_->fetchZoneChanges("Other", std::nullopt, {}, 200, {}); }),
            CloudErrorKind::zoneNotFound);
  EXPECT_EQ(db_->fetchRecord(kZone, "kept", {}), kept);
}

TEST_P(CloudBehaviourTest, InvalidNamesAreRefusedBeforeAnythingIsDone) {
  db_->saveZone(kZone, {});
  const std::vector<std::string> bad = {"", ".hidden", "..", "../up", "a/b", "a b", "caf\xc3\xa9", "a\\b",
                                        std::string(256, 'a'), std::string("nul\0x", 5)};
  for (const auto& name : bad) {
    SCOPED_TRACE(::testing::PrintToString(name));
    EXPECT_THROW(db_->saveZone(name, {}), std::invalid_argument);
    EXPECT_THROW(db_->saveZoneSubscription(name, kZone, {}), std::invalid_argument);
    EXPECT_THROW(db_->saveRecord(kZone, makeRecord(name, {}), {}), std::invalid_argument);
    EXPECT_THROW(db_->saveRecord(name, makeRecord("fine", {}), {}), std::invalid_argument);
    EXPECT_THROW(db_->fetchRecord(kZone, name, {}), std::invalid_argument);
    EXPECT_THROW(db_->deleteRecord(kZone, name, {}), std::invalid_argument);
    EXPECT_THROW(db_->fetchZoneChanges(name, std::nullopt, {}, 200, {}), std::invalid_argument);
  }
  for (const char* field : {"", "1st", "with space", "a-b", "_lead"})
    EXPECT_THROW(db_->saveRecord(kZone, makeRecord("fine", {{field, std::string("v")}}), {}), std::invalid_argument)
        << field;
  EXPECT_THROW(db_->saveRecord(kZone, makeRecord("fine", {}, ""), {}), std::invalid_argument);
  EXPECT_TRUE(db_->fetchZoneChanges(kZone, std::nullopt, {}, 200, {}).modified.empty());

  for (const std::string& good : std::vector<std::string>{"a", std::string(255, 'z'),
                                                          "0f8fad5b-d9cb-469f-a165-70867728950e-segment-0003.m4a"})
    EXPECT_NO_THROW(db_->saveRecord(kZone, makeRecord(good, {}), {})) << good.size();
}

TEST_P(CloudBehaviourTest, OversizedRecordsAreRefused) {
  db_->saveZone(kZone, {});
  // Field names count too: "payload" and its value together, one byte over.
  std::string big(static_cast<size_t>(kMaxRecordFieldBytes) - 6, 'x');
  EXPECT_THROW(db_->saveRecord(kZone, makeRecord("big", {{"payload", CloudBytes{big}}}), {}), std::invalid_argument);
  big.pop_back();
  EXPECT_NO_THROW(db_->saveRecord(kZone, makeRecord("fits", {{"payload", CloudBytes{big}}}), {}));
  EXPECT_EQ(errorKindOf([&] { db_->fetchRecord(kZone, "big", {}); }), CloudErrorKind::unknownItem);
}

}  // namespace
}  // namespace sonvella::cloud
