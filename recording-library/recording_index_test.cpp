/*
 * Exercises the recording store on real temporary folders: a record is saved through it, the files
 * on disk are then damaged, deleted or loosened behind its back, and the next load or opening
 * shows how it reacts. Opening a second store on the same root stands for a restart of the
 * program, which is how interrupted deletions and leftovers of a killed writer are tested. Records
 * built in memory come from finishedRecording, while the tests based on the intake fixture take
 * manifests in through the store. Expected status lines and titles are compared as literal
 * user-visible text.
 */
#include "recording-library/display_texts.h"
#include "recording-library/phone_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "recording-library/library_writer_lock.h"
#include "tests/support/intake_fixture.h"

namespace sonvella {
namespace {
namespace fs = std::filesystem;
using namespace intake_testing;

// A library that takes recordings in.
class PhoneStoreTest : public IntakeTest {};

// Builds an entry whose parts agree with one another, so that it passes validation and counts as
// complete locally: two segments of 5 seconds, a receipt for both, and a recording receipt. No
// audio file is written; tests that need one create it themselves.
LocalPhoneRecording finishedRecording(const std::string& id, const std::string& recordedAt) {
  LocalManifest m;
  m.id = id;
  m.recordedAt = recordedAt;
  m.finalized = true;
  m.revision = 2;
  for (std::int64_t i = 0; i < 2; ++i)
    m.segments.push_back({i, segmentFilename(i), std::string(64, 'b'), 5.0, 1234, 24000.0, "aac-lc"});
  // Agrees with the segments: 2 × 5.0 s = 10 s.
  m.durationSeconds = 10;
  LocalPhoneRecording r;
  r.id = id;
  r.manifest = m;
  for (const auto& s : m.segments) {
    // The map key has to equal the segment's own index; one of the damage cases below breaks
    // exactly this.
    r.received[s.index] = s;
    r.segmentReceipts[s.index] = {id, s.index, s.sha256, s.byteCount, "2026-03-01T00:00:00.000Z", std::nullopt};
  }
  // The digest is taken once the manifest is complete. A later change to the manifest's content
  // would leave the receipt belonging to another manifest, which makes the entry invalid.
  r.receipt = LocalRecordingReceipt{id, manifestDigest(m), "2026-03-01T00:00:00.000Z"};
  return r;
}

// Replaces the file's whole content directly, without the store's atomic write or validation,
// which is what lets a test plant a damaged index.
void writeText(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Finds the copies by the prefix "record.corrupt-"; rfind with position 0 matches at the start of
// the name only. The order is that of the directory iterator, so callers rely on the count, or on
// there being a single copy.
std::vector<fs::path> quarantinedCopies(const fs::path& folder) {
  std::vector<fs::path> copies;
  for (const auto& item : fs::directory_iterator(folder))
    if (item.path().filename().string().rfind("record.corrupt-", 0) == 0) copies.push_back(item.path());
  return copies;
}

TEST(PhoneStore, OpeningCreatesTheLayoutAndTheBackupExclusionTag) {
  TemporaryFolder tmp;
  LocalPhoneStore store(tmp.path() / "lib");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "lib" / "deletions"));
  std::string tag = files::readFile(tmp.path() / "lib" / "CACHEDIR.TAG");
  // A prefix test: the signature has to be the first thing in the file for backup tools to honour
  // the tag, and whatever text follows it is left open.
  EXPECT_EQ(tag.rfind("Signature: 8a477f597d28d172789f06886806bc55", 0), 0u);
  // An upper-case id maps to the lower-case folder, so both spellings reach the same recording.
  EXPECT_EQ(store.recordDirectory("0B0F6A38-5D5A-4D8E-9D43-3F0A1C2B7E11"),
            tmp.path() / "lib" / "0b0f6a38-5d5a-4d8e-9d43-3f0a1c2b7e11");
  EXPECT_THROW(store.recordDirectory("not-a-uuid"), LocalIntegrityError);
}

TEST(PhoneStore, SavedRecordLoadsBackWithUnknownKeysIgnored) {
  TemporaryFolder tmp;
  LocalPhoneStore store(tmp.path());
  std::string id = makeUUID();
  auto record = finishedRecording(id, "2026-03-01T08:00:00.000Z");
  store.saveRecord(record);
  auto json = parseJson(files::readFile(store.recordDirectory(id) / "record.json"));
  // A key this version doesn't know must neither fail the load nor send the index to quarantine.
  json["somethingNew"] = 42;
  writeText(store.recordDirectory(id) / "record.json", writeJson(json));

  auto loaded = store.loadRecord(id);
  // Saving stamps updatedAt on the stored entry, not on this local copy, so the stamp is taken
  // over before the two are compared as a whole.
  record.updatedAt = loaded.updatedAt;
  EXPECT_EQ(loaded, record);
  EXPECT_TRUE(isCompleteLocally(loaded));
  EXPECT_EQ(statusLine(loaded), "已保存");
  EXPECT_TRUE(quarantinedCopies(store.recordDirectory(id)).empty());
}

TEST(PhoneStore, BrokenIndexIsQuarantinedAndReplacedByARecoveringOne) {
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> damage;
  };
  const std::vector<Case> cases = {
      {"missing generation", [](nlohmann::json& j) { j.erase("generation"); }},
      {"received key 3 holds index 4",
       [](nlohmann::json& j) {
         // The file name is changed along with the index, so the segment agrees with itself and
         // the contradiction lies in the map key: 3 against index 4.
         auto s = j["received"]["1"];
         s["index"] = 4;
         s["filename"] = "segment-0004.m4a";
         j["received"]["3"] = s;
       }},
      {"manifest of another recording", [](nlohmann::json& j) { j["manifest"]["id"] = makeUUID(); }},
      {"receipt of another manifest", [](nlohmann::json& j) { j["receipt"]["manifestSha256"] = std::string(64, 'c'); }},
      {"segment receipt without segment", [](nlohmann::json& j) { j["received"].erase("1"); }},
      {"not JSON", [](nlohmann::json& j) { j = "{\"id\":"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryFolder tmp;
    LocalPhoneStore store(tmp.path());
    // Upper case on purpose: the recovering entry is expected to carry the lower-case id, which
    // shows that it isn't taken from the damaged file's text.
    std::string id = toUpperASCII(makeUUID());
    store.saveRecord(finishedRecording(id, "2026-03-01T08:00:00.000Z"));
    fs::path folder = store.recordDirectory(id);
    writeText(folder / "segment-0000.m4a", "audio");
    auto json = parseJson(files::readFile(folder / "record.json"));
    c.damage(json);
    // A case that turned the document into a JSON string wants that text on disk as it is.
    // Serialising it would add quotes and make it valid JSON again.
    std::string damaged = json.is_string() ? json.get<std::string>() : writeJson(json);
    writeText(folder / "record.json", damaged);

    auto loaded = store.loadRecord(id);
    EXPECT_EQ(loaded.id, toLowerASCII(id));
    EXPECT_EQ(loaded.indexRecoveryPending, true);
    EXPECT_FALSE(loaded.manifest);
    EXPECT_EQ(displayTitle(loaded), "等待恢复的录音");
    EXPECT_EQ(statusLine(loaded), "原音频已保留 · 等待重建清单");
    auto copies = quarantinedCopies(folder);
    // ASSERT rather than EXPECT, because the next lines read copies[0].
    ASSERT_EQ(copies.size(), 1u);
    // The quarantined copy keeps the broken bytes unchanged, so nothing that could still be
    // recovered by hand is lost.
    EXPECT_EQ(files::readFile(copies[0]), damaged);
    // "record.corrupt-" is 15 characters long and a UUID's text 36, so this cuts out the UUID in
    // the copy's name.
    std::string copyUUID = copies[0].filename().string().substr(15, 36);
    EXPECT_EQ(copyUUID, toUpperASCII(copyUUID));
    EXPECT_EQ(files::readFile(folder / "segment-0000.m4a"), "audio");
    // The recovering index is what is stored now.
    EXPECT_EQ(store.loadRecord(id), loaded);
    // Still one copy: the replacement is itself a valid index, so loading it again quarantines
    // nothing.
    EXPECT_EQ(quarantinedCopies(folder).size(), 1u);
  }
}

TEST(PhoneStore, CustomTitlesAreTrimmedAndCutAtUserPerceivedCharacters) {
  TemporaryFolder tmp;
  LocalPhoneStore store(tmp.path());
  std::string id = makeUUID();
  store.saveRecord(finishedRecording(id, "2026-03-01T08:00:00.000Z"));

  // "é" as e + combining acute: 130 user-perceived characters, 390 bytes.
  std::string longTitle;
  for (int i = 0; i < 130; ++i) longTitle += "e\xCC\x81";
  store.setCustomTitle(id, "  \n" + longTitle + "\t ");
  std::string expected;
  // 120 characters of 3 bytes each, 360 bytes. A cut counted in bytes or code points would give a
  // shorter title or split an accent from its letter.
  for (int i = 0; i < 120; ++i) expected += "e\xCC\x81";
  EXPECT_EQ(store.loadRecord(id).customTitle, expected);
  EXPECT_EQ(displayTitle(store.loadRecord(id)), expected);

  // Setting the same title again writes nothing.
  std::string before = files::readFile(store.recordDirectory(id) / "record.json");
  store.setCustomTitle(id, expected);
  // A save would stamp updatedAt anew, so identical bytes show that the write was skipped.
  EXPECT_EQ(files::readFile(store.recordDirectory(id) / "record.json"), before);

  // U+3000, the ideographic space, has to be trimmed like ASCII blanks. Nothing remains, and an
  // empty title removes the stored one.
  store.setCustomTitle(id, std::string(" \u3000 "));
  EXPECT_FALSE(store.loadRecord(id).customTitle);
}

TEST(PhoneStore, DisplayTitleFollowsTheUserLocaleAndZone) {
  TemporaryFolder tmp;
  auto record = finishedRecording(makeUUID(), "2026-03-01T01:05:00.000Z");
  const char* savedLang = std::getenv("LANG");
  const char* savedTZ = std::getenv("TZ");
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_TIME");
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::setenv("TZ", "Asia/Shanghai", 1);
  // 01:05 UTC is 09:05 in Shanghai, eight hours ahead.
  EXPECT_EQ(displayTitle(record), "2026年3月1日 09:05");
  ::setenv("TZ", "Europe/London", 1);
  ::setenv("LANG", "en_US.UTF-8", 1);
  std::string english = displayTitle(record);
  // London is on UTC on 1 March, so the time stays 1:05. Date and time are searched for
  // separately, which leaves the separator between them and the day-period mark open.
  EXPECT_NE(english.find("Mar 1, 2026"), std::string::npos) << english;
  EXPECT_NE(english.find("1:05"), std::string::npos) << english;
  savedLang ? ::setenv("LANG", savedLang, 1) : ::unsetenv("LANG");
  savedTZ ? ::setenv("TZ", savedTZ, 1) : ::unsetenv("TZ");
}

TEST(PhoneStore, StatusLineAndDerivedValues) {
  auto saved = finishedRecording(makeUUID(), "2026-03-01T01:05:00.000Z");
  auto interrupted = saved;
  interrupted.manifest->interrupted = true;
  auto syncing = saved;
  syncing.receipt.reset();
  // Copied from the entry without a receipt, so it lacks both the receipt and finalization.
  auto recording = syncing;
  recording.manifest->finalized = false;
  auto released = saved;
  released.localCopyReleased = true;
  // Has a segment but no manifest, as when audio arrives first.
  LocalPhoneRecording receiving;
  receiving.received[0] = saved.manifest->segments[0];

  EXPECT_EQ(statusLine(saved), "已保存");
  EXPECT_EQ(statusLine(interrupted), "已保存 · 曾中断");
  EXPECT_EQ(statusLine(syncing), "正在同步");
  EXPECT_EQ(statusLine(recording), "录音中");
  EXPECT_EQ(statusLine(released), "已存 iCloud · 本机副本已释放");
  EXPECT_EQ(statusLine(receiving), "正在接收");
  EXPECT_EQ(displayTitle(receiving), "正在接收录音");
  EXPECT_TRUE(isCompleteLocally(saved));
  EXPECT_FALSE(isCompleteLocally(released));
  EXPECT_FALSE(isCompleteLocally(syncing));
  EXPECT_EQ(totalDuration(saved), 10);
  // Without a manifest the duration is the sum over received segments, here a single one of 5 s.
  EXPECT_EQ(totalDuration(receiving), 5);
}

TEST(PhoneStore, TombstoneMakesTheRecordingDeletedAndACrashIsFinishedAtOpening) {
  TemporaryFolder tmp;
  std::string id = toUpperASCII(makeUUID());
  {
    LocalPhoneStore store(tmp.path());
    store.saveRecord(finishedRecording(id, "2026-03-01T08:00:00.000Z"));
    auto tombstone = store.writeTombstone(id, {"segment-0009.m4a"}, false);
    EXPECT_EQ(tombstone.id, id);
    EXPECT_FALSE(tombstone.localDeleted);
    // The passed name is merged with the two of the stored record, in ascending order.
    EXPECT_EQ(tombstone.segmentFilenames,
              (std::vector<std::string>{"segment-0000.m4a", "segment-0001.m4a", "segment-0009.m4a"}));
    // A second tombstone keeps the first one's names and time and takes up the device flag.
    auto again = store.writeTombstone(id, {}, true);
    EXPECT_EQ(again.createdAt, tombstone.createdAt);
    EXPECT_EQ(again.segmentFilenames, tombstone.segmentFilenames);
    EXPECT_TRUE(again.watchDeleted);

    try {
      // The tombstone wins over a late save, which would otherwise bring a deleted recording back.
      store.saveRecord(finishedRecording(id, "2026-03-01T08:00:00.000Z"));
      ADD_FAILURE() << "saved a deleted recording";
    } catch (const LocalIntegrityError& error) {
      EXPECT_EQ(error.errorCase(), LocalIntegrityError::Case::deleted);
      EXPECT_STREQ(error.what(), "此录音已删除");
    }
    EXPECT_THROW(store.loadRecord(id), LocalIntegrityError);
    EXPECT_THROW(store.activeRecordDirectory(id), LocalIntegrityError);
    EXPECT_TRUE(store.listing().listRecordings().empty());
    // The crash: the folder is still there.
    EXPECT_TRUE(fs::exists(store.recordDirectory(id)));
  }
  // Opening finds a tombstone not yet marked localDeleted, removes the folder and sets the mark,
  // keeping watchDeleted.
  LocalPhoneStore reopened(tmp.path());
  EXPECT_FALSE(fs::exists(reopened.recordDirectory(id)));
  auto tombstone = LocalPhoneDeletion::fromJson(parseJson(files::readFile(reopened.deletionURL(id))));
  EXPECT_TRUE(tombstone.localDeleted);
  EXPECT_TRUE(tombstone.watchDeleted);
}

TEST(PhoneStore, IntakeAndSegmentFiles) {
  TemporaryFolder tmp;
  LocalPhoneStore store(tmp.path());
  std::string id = toUpperASCII(makeUUID());
  auto fresh = store.intakeRecord(id);
  EXPECT_EQ(fresh.id, id);
  // Intake hands out a new entry without touching the disk; the folder appears with the first
  // save.
  EXPECT_FALSE(fs::exists(store.recordDirectory(id)));

  store.saveRecord(finishedRecording(id, "2026-03-01T08:00:00.000Z"));
  EXPECT_EQ(store.intakeRecord(id).manifest->id, id);
  // The path follows from the index entry, not from the disk: no audio file exists here.
  EXPECT_EQ(store.segmentFileURL(id, 1), store.recordDirectory(id) / "segment-0001.m4a");
  try {
    store.segmentFileURL(id, 2);
    ADD_FAILURE();
  } catch (const LocalIntegrityError& error) {
    EXPECT_EQ(error.errorCase(), LocalIntegrityError::Case::invalidSegment);
  }
}

TEST(ReadOnlyStore, ReadsWithoutChangingAnything) {
  TemporaryFolder tmp;
  fs::path root = tmp.path() / "library";
  std::string broken = makeUUID();
  std::string good = makeUUID();
  std::string halfDeleted = makeUUID();
  {
    LocalPhoneStore writer(root);
    writer.intake().acceptManifest(manifestOf(good, 1, 1, false));
    writer.intake().acceptManifest(manifestOf(broken, 1, 1, false));
    writer.intake().acceptManifest(manifestOf(halfDeleted, 1, 1, false));
    writer.writeTombstone(halfDeleted, {}, false);
  }
  // Removed so that its absence after the read-only opening proves nothing was created.
  fs::remove(root / "CACHEDIR.TAG");
  writeBytes(root / broken / "record.json", "{\"id\":");

  LocalPhoneStore reader(root, StoreAccess::readOnly);
  EXPECT_FALSE(fs::exists(root / "CACHEDIR.TAG"));
  EXPECT_TRUE(fs::exists(root / halfDeleted)) << "an interrupted deletion is left for a writer";
  auto listed = reader.listing().listRecordings();
  // The broken entry is refused and the half-deleted one hidden by its tombstone, which leaves
  // one.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, good);
  EXPECT_EQ(integrityCase([&] { reader.loadRecord(broken); }), C::invalidManifest);
  EXPECT_EQ(files::listFolderNames(root / broken).size(), 1u) << "no quarantine copy";
  try {
    reader.intake().acceptManifest(manifestOf(good, 2, 1, false));
    ADD_FAILURE() << "a read-only store wrote";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), EROFS);
  }
  EXPECT_THROW(reader.writeTombstone(good, {}, false), fs::filesystem_error);
  EXPECT_THROW(LocalPhoneStore(tmp.path() / "absent", StoreAccess::readOnly), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(tmp.path() / "absent"));
}

TEST_F(PhoneStoreTest, FindRecordTellsAbsentFromUnreadable) {
  std::string id = complete(1);
  EXPECT_EQ(store_->findRecord(id)->id, id);
  EXPECT_EQ(store_->findRecord(toUpperASCII(id))->id, id);
  EXPECT_EQ(store_->findRecord(makeUUID()), std::nullopt);
  EXPECT_EQ(store_->findRecord("not-a-uuid"), std::nullopt);
  std::string deleted = complete(1);
  store_->writeTombstone(deleted, {}, false);
  EXPECT_EQ(store_->findRecord(deleted), std::nullopt);
  std::string folderOnly = makeUUID();
  // A folder without an index file counts as no recording, not as a broken one.
  fs::create_directories(folder(folderOnly));
  EXPECT_EQ(store_->findRecord(folderOnly), std::nullopt);
  std::string unreadable = complete(1);
  fs::remove(folder(unreadable) / "record.json");
  // A directory in the index file's place exists but can't be read as a file, so the result must
  // be an error instead of nullopt.
  fs::create_directory(folder(unreadable) / "record.json");
  EXPECT_EQ(integrityCase([&] { store_->findRecord(unreadable); }), C::invalidManifest);
}

// What killed writers leave goes when the next holder of the writer lock opens the library, and
// an older, more open library becomes private; a store opened without the lock touches nothing.
TEST(LibraryTidy, TheNextWriterRemovesLeftoversAndTightensModes) {
  TemporaryFolder tmp;
  const fs::path root = tmp.path() / "library";
  std::string id = makeUUID();
  fs::path folder;
  {
    LocalPhoneStore store(root);
    store.intake().acceptManifest(manifestOf(id, 1, 1, false));
    folder = store.recordDirectory(id);
  }
  const std::vector<fs::path> leftovers = {
      root / ".tmp-0f6b1c1e-7a34-4b1e-9d1c-2f6c8a9e0b11",
      folder / ".tmp-1a2b",
      folder / "receive-5E0C7B7C-6F2B-4C54-9E0C-0B5B2B1C9A11.tmp",
      root / "incoming" / ".download-1.tmp-2",
      root / "incoming" / ".segment-0000.m4a.part-3",
      root / "incoming" / "download-4.m4a",
      folder / "exports" / "pending-9F2B1C3A-0000-4000-8000-000000000000.m4a",
  };
  const std::vector<fs::path> kept = {
      folder / "exports" / "mine.m4a",
      folder / "record.corrupt-AB.json",
      folder / segmentFilename(0),
      root / "archive-state.json",
  };
  fs::create_directories(root / "incoming");
  fs::create_directories(folder / "exports");
  for (const auto& file : leftovers) writeBytes(file, "x");
  for (const auto& file : kept) writeBytes(file, "x");
  for (const auto& file : kept) ::chmod(file.c_str(), 0644);
  ::chmod(folder.c_str(), 0755);
  ::chmod((folder / "record.json").c_str(), 0644);
  ::chmod(root.c_str(), 0755);

  { LocalPhoneStore unlocked(root); }
  // Without the lock another writer might still be using these temporaries, so opening leaves them
  // alone.
  for (const auto& file : leftovers) EXPECT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(modeOf(folder), 0755u);

  {
    // The lock has to be taken before the store is constructed, because the cleaning happens while
    // the store opens.
    LibraryWriterLock writer(root);
    LocalPhoneStore store(root);
    for (const auto& file : leftovers) EXPECT_FALSE(fs::exists(file)) << file;
    for (const auto& file : kept) {
      EXPECT_TRUE(fs::exists(file)) << file;
      EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    for (const auto& dir : {root, folder, folder / "exports", root / "incoming", root / "deletions"})
      EXPECT_EQ(modeOf(dir), 0700u) << dir;
    EXPECT_EQ(modeOf(folder / "record.json"), 0600u);
  }
  EXPECT_FALSE(LibraryWriterLock::isHeldHere(root));

  // After a writer that let go normally there is nothing to clean, and nothing is walked; after
  // a killed one the next writer cleans again.
  writeBytes(leftovers[1], "x");
  {
    LibraryWriterLock writer(root);
    LocalPhoneStore store(root);
  }
  EXPECT_TRUE(fs::exists(leftovers[1]));
  pid_t pid = ::fork();
  if (pid == 0) {
    // Deliberately not deleted: together with _exit, which runs no destructors, the lock is
    // abandoned as by a killed writer instead of being released normally.
    new LibraryWriterLock(root);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  {
    LibraryWriterLock writer(root);
    LocalPhoneStore store(root);
  }
  EXPECT_FALSE(fs::exists(leftovers[1]));
}

}  // namespace
}  // namespace sonvella
