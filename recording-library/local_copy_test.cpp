// Release and restore of the local audio, on real files.
#include "recording-library/local_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/uuid.h"
#include "recording-library/display_texts.h"
#include "recording-library/phone_store.h"
#include "tests/support/intake_fixture.h"

namespace sonvella {
namespace {
using namespace intake_testing;

class LocalCopyTest : public IntakeTest {};

TEST_F(LocalCopyTest, ReleaseRemovesTheAudioAndKeepsTheIndex) {
  std::string id = complete(3);
  fs::create_directories(folder(id) / "exports");
  writeBytes(folder(id) / "exports" / "a.m4a", "x");
  fs::create_directories(folder(id) / "processed");
  fs::remove(folder(id) / segmentFilename(1));  // already missing: no obstacle
  auto before = store_->loadRecord(id);

  store_->localCopy().releaseLocalAudio(id);
  auto after = store_->loadRecord(id);
  EXPECT_EQ(after.localCopyReleased, true);
  EXPECT_EQ(statusLine(after), "已存 iCloud · 本机副本已释放");
  EXPECT_FALSE(isCompleteLocally(after));
  // What was received stays on record although the files are gone, so completeness on this
  // computer has to take the release mark into account.
  EXPECT_EQ(after.received, before.received);
  EXPECT_EQ(after.receipt, before.receipt);
  // The index is the sole entry left: the exports and processed folders go themselves, not just
  // their contents.
  auto names = files::listFolderNames(folder(id));
  EXPECT_EQ(names, std::vector<std::string>{"record.json"});
}

// Each row prepares a recording and runs one call that must be refused with the expected case,
// leaving the index bytes and the number of folder entries as they were.
TEST_F(LocalCopyTest, ReleaseAndRestoreRefusals) {
  struct Row {
    const char* name;
    std::function<std::string()> setUp;  // returns the recording id
    std::function<void(const std::string&)> act;
    C expected;
  };
  const std::vector<Row> rows = {
      {"release without a receipt", [&] { return complete(2, false); },
       [&](const std::string& id) { store_->localCopy().releaseLocalAudio(id); }, C::invalidReceipt},
      {"release of a recording still recording",
       [&] {
         std::string id = makeUUID();
         store_->intake().acceptManifest(manifestOf(id, 1, 1, false));
         receive(id, 0);
         return id;
       },
       [&](const std::string& id) { store_->localCopy().releaseLocalAudio(id); }, C::invalidReceipt},
      {"restore with a segment of other bytes",
       [&] {
         std::string id = complete(2);
         store_->localCopy().releaseLocalAudio(id);
         writeBytes(folder(id) / segmentFilename(0), bytesFor(0));
         // Segment 0 is back intact and segment 1 holds the bytes of index 5, so the first check
         // passes and the second fails. One good file must not clear the mark.
         writeBytes(folder(id) / segmentFilename(1), bytesFor(5));
         return id;
       },
       [&](const std::string& id) { store_->localCopy().restoreLocalCopy(id); }, C::invalidSegment},
      {"restore without a manifest",
       [&] {
         std::string id = makeUUID();
         // A segment that arrives before its manifest gives the recording an index, so the refusal
         // comes from the manifest check and not from a failed load.
         receive(id, 0);
         return id;
       },
       [&](const std::string& id) { store_->localCopy().restoreLocalCopy(id); }, C::invalidManifest},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string id = row.setUp();
    // Taken after setUp, whose own writes must not count as changes made by the refused call.
    std::string before = indexBytes(id);
    auto names = files::listFolderNames(folder(id));
    EXPECT_EQ(integrityCase([&] { row.act(id); }), row.expected);
    EXPECT_EQ(indexBytes(id), before);
    EXPECT_EQ(files::listFolderNames(folder(id)).size(), names.size());
  }
}

TEST_F(LocalCopyTest, RestoreNeedsEveryFileIntactAndNeverWaitsOnAPipe) {
  std::string id = complete(3);
  store_->localCopy().releaseLocalAudio(id);
  // A missing file surfaces as a file system error, unlike wrong bytes, which give invalidSegment.
  EXPECT_THROW(store_->localCopy().restoreLocalCopy(id), fs::filesystem_error) << "files missing";
  for (std::int64_t i = 0; i < 3; ++i) writeBytes(folder(id) / segmentFilename(i), bytesFor(i));
  ASSERT_EQ(::unlink((folder(id) / segmentFilename(2)).c_str()), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none does here, so a
  // digest that simply opened the path would hang the test. Segments 0 and 1 are intact, which
  // leaves the pipe as the one obstacle.
  ASSERT_EQ(::mkfifo((folder(id) / segmentFilename(2)).c_str(), 0644), 0);
  EXPECT_THROW(store_->localCopy().restoreLocalCopy(id), fs::filesystem_error);
  EXPECT_EQ(store_->loadRecord(id).localCopyReleased, true);

  // The pipe has to go first, so that the segment is written as a regular file.
  fs::remove(folder(id) / segmentFilename(2));
  writeBytes(folder(id) / segmentFilename(2), bytesFor(2));
  store_->localCopy().restoreLocalCopy(id);
  auto record = store_->loadRecord(id);
  EXPECT_EQ(record.localCopyReleased, false) << "stored as false, not removed";
  EXPECT_TRUE(isCompleteLocally(record));
  // Looks at the stored text itself, to show that false was written to the index and the key not
  // dropped.
  EXPECT_NE(indexBytes(id).find("\"localCopyReleased\":false"), std::string::npos);
}

}  // namespace
}  // namespace sonvella
