/*
 * Builds small recording libraries in temporary folders and checks that the window's summaries
 * agree with the plain full listing. Entries are stored through LocalPhoneStore, some are then
 * disturbed by a new title, a tombstone, a removed folder or an overwritten index file, and the
 * result is compared by value with serialListing(). Comparing the shared pointers themselves tells
 * whether an index file was read again or its earlier summary reused. Where reuse is checked,
 * settleTime is cleared first so that files written a moment ago are remembered, and a short sleep
 * before the changes lets file times move.
 */
#include "recording-library/recording_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/listing_memory.h"
#include "recording-library/phone_store.h"
#include "tests/support/temporary_folder.h"

namespace sonvella {
namespace {
namespace fs = std::filesystem;
using testing::TemporaryFolder;

// A recording of `segments` segments, of which those in `received` are stored; finalized with
// its receipt when all are.
LocalPhoneRecording recording(const std::string& id, const std::string& recordedAt, int segments = 2,
                              std::vector<int> received = {0, 1}) {
  LocalManifest m;
  m.id = id;
  m.recordedAt = recordedAt;
  m.revision = 1;
  m.timeZoneIdentifier = "Asia/Shanghai";
  // The values obey validate(LocalManifest): each index equals its position, each name comes from
  // segmentFilename(), and the durations add up to durationSeconds, so 2 segments of 5.0 give
  // 10.0.
  for (std::int64_t i = 0; i < segments; ++i)
    m.segments.push_back({i, segmentFilename(i), std::string(64, 'b'), 5.0, 1234, 24000.0, "aac-lc"});
  m.durationSeconds = 5.0 * segments;
  // Finalized depends on the number of received segments, not on which they are: 4 segments with
  // {0, 2} received compare 2 with 4 and stay open, without a recording receipt.
  m.finalized = static_cast<int>(received.size()) == segments;
  LocalPhoneRecording r;
  r.id = id;
  r.manifest = m;
  for (int i : received) {
    const auto& s = m.segments[static_cast<size_t>(i)];
    r.received[s.index] = s;
    r.segmentReceipts[s.index] = {id, s.index, s.sha256, s.byteCount, "2026-03-01T00:00:00.000Z", std::nullopt};
  }
  // The receipt carries the digest of the manifest as it stands here, so the manifest must be
  // complete by now. Tests may still change customTitle or localCopyReleased afterwards, because
  // those belong to the entry and are not digested.
  if (m.finalized) r.receipt = LocalRecordingReceipt{id, manifestDigest(m), "2026-03-01T00:00:00.000Z"};
  return r;
}

// What the listing must give: the summaries of the plain listing, in its order.
std::vector<LocalRecordingSummary> serialListing(const LocalPhoneStore& store) {
  // Reads the folder anew on each call, so the expected values describe the library at that
  // moment. Tests call it after the listing under test, which then meets broken entries first.
  std::vector<LocalRecordingSummary> out;
  for (const auto& record : store.listing().listRecordings()) out.push_back(summarize(record));
  return out;
}

// Copies the summaries out of their pointers, since comparing two shared_ptr compares addresses
// and would fail for equal summaries from separate reads.
std::vector<LocalRecordingSummary> values(const std::vector<std::shared_ptr<const LocalRecordingSummary>>& listed) {
  std::vector<LocalRecordingSummary> out;
  for (const auto& summary : listed) out.push_back(*summary);
  return out;
}

// Overwrites an existing file in place rather than replacing it, and takes any text, so tests can
// leave broken JSON where an index file was.
void writeText(const fs::path& file, const std::string& text) {
  files::UniqueFd fd = files::openFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  files::writeAll(fd.get(), text, file);
}

// Six entries must be listed: four tied ones, the newest and the one without a manifest. The two
// plainly named folders and the symbolic link add nothing.
TEST(RecordingListing, SkipsForeignFoldersAndSortsNewestFirstKeepingTies) {
  TemporaryFolder tmp;
  LocalPhoneStore store(tmp.path());
  std::vector<std::string> tied;
  for (int i = 0; i < 4; ++i) {
    tied.push_back(makeUUID());
    store.saveRecord(recording(tied.back(), "2026-03-01T08:00:00.000Z"));
  }
  std::string newest = makeUUID();
  store.saveRecord(recording(newest, "2026-03-02T08:00:00.000Z"));
  // No manifest: sorts by its updatedAt, which is now, after every 2026-03 recording.
  std::string receiving = makeUUID();
  LocalPhoneRecording empty;
  empty.id = receiving;
  store.saveRecord(empty);

  fs::create_directory(tmp.path() / "agent");
  fs::create_directory(tmp.path() / "not-a-recording");
  // The link has a valid UUID as its name and leads to a real entry, so the name alone gives no
  // reason to skip it.
  std::string linked = makeUUID();
  fs::create_directory_symlink(store.recordDirectory(newest), tmp.path() / linked);

  auto list = store.listing().listRecordings();
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].id, receiving);
  // Timestamps of this form sort as text in time order, so a plain string comparison is enough.
  EXPECT_EQ(list[0].updatedAt > "2026-03-02", true);
  EXPECT_EQ(list[1].id, newest);
  // Tied recordings keep the order in which the folder lists them.
  std::vector<std::string> listed;
  // Directory order is up to the file system, so the expected order of the ties is read from the
  // folder itself instead of being assumed from the order of saving.
  DIR* dir = ::opendir(tmp.path().c_str());
  while (dirent* e = ::readdir(dir))
    if (std::find(tied.begin(), tied.end(), e->d_name) != tied.end()) listed.push_back(e->d_name);
  ::closedir(dir);
  std::vector<std::string> got;
  // Positions 0 and 1 hold the entry without a manifest and the newest one; the ties start at 2.
  for (size_t i = 2; i < list.size(); ++i) got.push_back(list[i].id);
  EXPECT_EQ(got, listed);
}

// Every kind of entry a library holds, enough of them that the listing reads on several threads.
TEST(ListingMemory, ListsWhatTheSerialListingListsInItsOrder) {
  TemporaryFolder tmp;
  LocalPhoneStore store(tmp.path());
  // i / 3 runs from 0 to 49, so the minutes run from 10 to 59: entries 0, 1 and 2 share 08:10, and
  // entry 149 gets 08:59. Two digits throughout keep the timestamps valid.
  for (int i = 0; i < 150; ++i)  // every third one ties with its neighbours
    store.saveRecord(recording(makeUUID(), "2026-03-01T08:" + std::to_string(10 + i / 3) + ":00.000Z"));
  store.saveRecord(recording(makeUUID(), "2026-03-02T08:00:00.000Z", 4, {0, 2}));
  LocalPhoneRecording waiting;
  waiting.id = makeUUID();
  store.saveRecord(waiting);
  auto released = recording(makeUUID(), "2026-03-03T08:00:00.000Z");
  released.localCopyReleased = true;
  store.saveRecord(released);
  auto titled = recording(makeUUID(), "2026-03-04T08:00:00.000Z");
  titled.customTitle = "周会";
  store.saveRecord(titled);
  std::string broken = makeUUID(), deleted = makeUUID(), brokenAndDeleted = makeUUID(), bare = makeUUID();
  store.saveRecord(recording(broken, "2026-03-05T08:00:00.000Z"));
  // This parses as JSON but gives the id as a number, while the "{" used further down does not
  // parse at all, so both kinds of damage are covered.
  writeText(store.recordDirectory(broken) / "record.json", "{\"id\": 1}");
  store.saveRecord(recording(deleted, "2026-03-06T08:00:00.000Z"));
  store.writeTombstone(deleted, {}, false);
  store.saveRecord(recording(brokenAndDeleted, "2026-03-07T08:00:00.000Z"));
  store.writeTombstone(brokenAndDeleted, {}, false);
  // The tombstone is already there when the index is damaged, so the listing meets an entry that
  // is both broken and deleted and must leave its bytes alone.
  writeText(store.recordDirectory(brokenAndDeleted) / "record.json", "{");
  fs::create_directory(store.recordDirectory(bare));
  fs::create_directory_symlink(store.recordDirectory(broken), tmp.path() / makeUUID());
  fs::create_directory(tmp.path() / "not-a-recording");

  LocalListingMemory memory;
  // Runs before serialListing() so that this listing is the one that quarantines the broken entry;
  // the serial one then reads the rebuilt index.
  auto listed = store.listing().listRecordingSummaries(memory);
  auto serial = serialListing(store);
  // 150 plain entries, the partial, waiting, released and titled ones make 154, and the rebuilt
  // broken one makes 155. The two with tombstones, the bare folder, the link and the foreign
  // folder do not count.
  ASSERT_EQ(listed.size(), 155u);
  EXPECT_EQ(values(listed), serial);
  auto rebuilt = std::find_if(listed.begin(), listed.end(), [&](const auto& s) { return s->id == broken; });
  ASSERT_NE(rebuilt, listed.end());
  EXPECT_TRUE((*rebuilt)->indexRecoveryPending) << "the broken entry was quarantined";
  EXPECT_TRUE(files::existsNoFollow(store.recordDirectory(brokenAndDeleted) / "record.json"));
  EXPECT_EQ(files::readFile(store.recordDirectory(brokenAndDeleted) / "record.json"), "{")
      << "a deleted entry is never quarantined";
  EXPECT_TRUE(memory.entries.empty()) << "files written this moment are read again next time";
}

TEST(ListingMemory, ReadsOnlyIndexFilesThatChanged) {
  TemporaryFolder tmp;
  LocalPhoneStore store(tmp.path());
  std::string kept = makeUUID(), retitled = makeUUID(), damaged = makeUUID(), removed = makeUUID(),
              deleted = makeUUID();
  store.saveRecord(recording(kept, "2026-03-01T08:00:00.000Z"));
  store.saveRecord(recording(retitled, "2026-03-02T08:00:00.000Z"));
  store.saveRecord(recording(damaged, "2026-03-03T08:00:00.000Z"));
  store.saveRecord(recording(removed, "2026-03-04T08:00:00.000Z"));
  store.saveRecord(recording(deleted, "2026-03-05T08:00:00.000Z"));

  LocalListingMemory memory;
  // Without this the first listing would remember nothing, because all five index files were
  // written just now, and the second could not show any reuse.
  memory.settleTime = {};
  auto first = store.listing().listRecordingSummaries(memory);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_TRUE(memory.changed);

  // Past the file system's clock tick, so a rewrite in place moves the file's times.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  store.setCustomTitle(retitled, "新标题");
  fs::remove_all(store.recordDirectory(removed));
  writeText(store.recordDirectory(damaged) / "record.json", "{");
  store.writeTombstone(deleted, {}, false);
  // Cleared so that the check further down sees only what the second listing did to the memory.
  memory.changed = false;
  auto second = store.listing().listRecordingSummaries(memory);
  EXPECT_EQ(values(second), serialListing(store));
  // Five entries less the removed folder and the one with a tombstone leave damaged, retitled and
  // kept, in that order.
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[0]->id, damaged);
  EXPECT_TRUE(second[0]->indexRecoveryPending);
  EXPECT_EQ(second[1]->customTitle, std::optional<std::string>("新标题"));
  // Compares pointers, not values. The first listing ran from 5 March down to 1 March, so its
  // position 4 is the kept entry, now at position 2.
  EXPECT_EQ(second[2], first[4]) << "an unchanged file is not read again";
  EXPECT_EQ(memory.entries.count(removed), 0u);
  EXPECT_EQ(memory.entries.count(deleted), 1u) << "a tombstone hides an entry, the memory keeps it";
  EXPECT_TRUE(memory.changed);

  store.listing().listRecordingSummaries(memory);  // reads the index that quarantine rebuilt
  memory.changed = false;
  store.listing().listRecordingSummaries(memory);
  EXPECT_FALSE(memory.changed) << "nothing to save when nothing moved";
}

// A memory saved by the writer, then something happens before the next run loads it. Whatever
// happened, the next run lists exactly what a full read gives.
struct Mishap {
  // Also becomes part of the test's name once other characters are turned into underscores, so
  // names must still differ after that.
  const char* name;
  bool memoryLoads;  // false: the memory must be ignored as a whole
  // Runs between the two runs, before the memory is loaded. The ids are in order of saving, so
  // ids[0] is the recording of 1 March and ids[2] that of 3 March.
  std::function<void(const LocalPhoneStore&, const fs::path& memoryFile, const std::vector<std::string>& ids)> happen;
};

// GoogleTest finds this by argument lookup and prints the name in failures instead of the raw
// bytes of the struct.
void PrintTo(const Mishap& mishap, std::ostream* out) { *out << mishap.name; }

// The memory file ends in 64 hex characters, the SHA-256 of all before them. Recomputing them
// after the edit keeps the file intact as far as the digest tells, so a refusal must come from the
// edited field. `bytes` must hold at least those 64 characters.
std::string withBody(std::string bytes, const std::function<void(std::string&)>& edit) {
  std::string body = bytes.substr(0, bytes.size() - 64);
  edit(body);
  return body + sha256Hex(body);
}

class ListingMemoryAcrossRuns : public ::testing::TestWithParam<Mishap> {};

TEST_P(ListingMemoryAcrossRuns, IsTrustedOnlyWhereItStillHolds) {
  TemporaryFolder tmp;
  const fs::path root = tmp.path() / "library";
  std::vector<std::string> ids;
  {
    // Saving does nothing without this lock. The block ends the first run: the store goes first,
    // then the lock, which the second run takes again below.
    LibraryWriterLock writer(root);
    LocalPhoneStore store(root);
    for (int i = 0; i < 3; ++i) {
      ids.push_back(makeUUID());
      store.saveRecord(recording(ids.back(), "2026-03-0" + std::to_string(i + 1) + "T08:00:00.000Z"));
    }
    LocalListingMemory memory;
    memory.settleTime = {};
    store.listing().listRecordingSummaries(memory);
    store.listing().saveListingMemory(memory);
    EXPECT_FALSE(memory.changed);
  }
  const fs::path memoryFile = root / "listing-memory.bin";
  struct stat st{};
  ASSERT_EQ(::stat(memoryFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));

  LibraryWriterLock writer(root);
  LocalPhoneStore store(root);
  GetParam().happen(store, memoryFile, ids);
  LocalListingMemory loaded = store.listing().loadListingMemory();
  EXPECT_EQ(!loaded.entries.empty(), GetParam().memoryLoads);
  // A copy, because the next listing updates loaded.entries; counting against the updated memory
  // would take newly read summaries for reused ones.
  const auto remembered = loaded.entries;
  auto listed = store.listing().listRecordingSummaries(loaded);
  EXPECT_EQ(values(listed), serialListing(store));
  size_t reused = 0;
  for (const auto& summary : listed)
    for (const auto& [name, entry] : remembered) reused += entry.summary == summary;
  if (GetParam().memoryLoads) EXPECT_GT(reused, 0u) << "entries whose file held are not read again";
}

void rewriteInPlaceWithSameSize(const LocalPhoneStore& store, const std::string& id) {
  const fs::path file = store.recordDirectory(id) / "record.json";
  std::string bytes = files::readFile(file);
  auto at = bytes.find("\"generation\":0");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 14 characters long, so the file keeps its size and the change shows only in its
  // times.
  bytes.replace(at, 14, "\"generation\":7");
  // Opened without O_TRUNC or O_CREAT, so the same file is written over from its start and never
  // shrinks in between.
  files::UniqueFd fd = files::openFile(file, O_WRONLY);
  files::writeAll(fd.get(), bytes, file);
}

// Cases that touch the memory file expect it to be ignored as a whole. Those that touch one
// recording expect it to load, with only the affected entry read again or hidden while the others
// are reused.
INSTANTIATE_TEST_SUITE_P(
    Mishaps, ListingMemoryAcrossRuns,
    ::testing::Values(
        Mishap{"nothing", true, [](auto&, auto&, auto&) {}},
        Mishap{"missing", false, [](auto&, const fs::path& file, auto&) { fs::remove(file); }},
        Mishap{"truncated", false,
               [](auto&, const fs::path& file, auto&) { fs::resize_file(file, fs::file_size(file) / 2); }},
        Mishap{"garbage", false,
               [](auto&, const fs::path& file, auto&) {
                 std::string bytes = files::readFile(file);
                 // XOR with a nonzero value changes each byte it touches, and the digest at the
                 // end is not recomputed to fit. The first 40 bytes stay as they were, so the
                 // start of the file looks intact.
                 for (size_t i = 40; i < bytes.size(); i += 7) bytes[i] = static_cast<char>(bytes[i] ^ 0x5a);
                 writeText(file, bytes);
               }},
        Mishap{"other version", false,
               [](auto&, const fs::path& file, auto&) {
                 // With the digest made to fit again, byte 4 alone must cause the refusal. A
                 // change to the layout of the file's start has to move this offset too.
                 writeText(file, withBody(files::readFile(file), [](std::string& body) { body[4] = 1; }));
               }},
        Mishap{"other library", false,
               [](auto&, const fs::path& file, auto&) {
                 // The memory of a copy of this library, made beside it.
                 writeText(file, withBody(files::readFile(file), [](std::string& body) { body[16] ^= 1; }));
               }},
        Mishap{"index file rewritten in place with the same size", true,
               [](const LocalPhoneStore& store, auto&, const std::vector<std::string>& ids) {
                 rewriteInPlaceWithSameSize(store, ids[1]);
               }},
        Mishap{"folder replaced", true,
               [](const LocalPhoneStore& store, auto&, const std::vector<std::string>& ids) {
                 fs::remove_all(store.recordDirectory(ids[2]));
                 // Same id and same time as the folder it replaces, so a stale summary would show
                 // only by the missing title.
                 auto again = recording(ids[2], "2026-03-03T08:00:00.000Z");
                 again.customTitle = "重收";
                 store.saveRecord(again);
               }},
        Mishap{"tombstone written", true,
               [](const LocalPhoneStore& store, auto&, const std::vector<std::string>& ids) {
                 store.writeTombstone(ids[0], {}, false);
               }}),
    [](const auto& info) {
      std::string name;
      // GoogleTest accepts only letters, digits and underscores here: "other version" becomes
      // "other_version". The cast matters because isalnum is undefined for negative char values.
      for (const char* c = info.param.name; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

TEST(ListingMemory, OnlyTheWriterSavesIt) {
  TemporaryFolder tmp;
  // No LibraryWriterLock is taken in this test, so the save below must leave both the folder and
  // the `changed` flag as they are.
  LocalPhoneStore store(tmp.path());
  store.saveRecord(recording(makeUUID(), "2026-03-01T08:00:00.000Z"));
  LocalListingMemory memory;
  memory.settleTime = {};
  store.listing().listRecordingSummaries(memory);
  store.listing().saveListingMemory(memory);
  EXPECT_FALSE(files::existsNoFollow(tmp.path() / "listing-memory.bin"));
  EXPECT_TRUE(memory.changed) << "still to be saved";
}

}  // namespace
}  // namespace sonvella
