/*
 * Exercises LocalCloudDatabase on real files in temporary folders, first through the shared
 * backend suite and then through cases that need this backend's own storage. Several cases step
 * around the class to set up a situation: forked children write to the same file, raw SQLite
 * connections hold a lock or insert rows, and a named pipe takes the place of an asset file.
 * Handles used before a fork are closed first, because an SQLite connection must not be carried
 * into a child process.
 */
#include "platform/cloud/local_cloud_database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "platform/cloud/cloud_behaviour_suite.h"

namespace sonvella::cloud {
namespace fs = std::filesystem;

INSTANTIATE_TEST_SUITE_P(Local, CloudBehaviourTest,
                         ::testing::Values(CloudBackend{"Local",
                                                        [](const fs::path& folder) -> std::unique_ptr<CloudDatabase> {
                                                          return std::make_unique<LocalCloudDatabase>(folder /
                                                                                                      "cloud.sqlite");
                                                        }}),
                         cloudBackendName);

namespace {

const std::string kZone = "Recordings";

// Gives each test its own folder under a random name, so tests running at the same time do not
// meet. The database file is only named here; a test creates it by opening it, which lets the
// process test race to do so.
class LocalCloudDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("local-cloud-" + makeUUID());
    fs::create_directories(folder_);
    file_ = folder_ / "cloud.sqlite";
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    files::writeFileAtomically(folder_ / name, bytes);
    return folder_ / name;
  }
  // Folder listings come in no fixed order, so the names are sorted for comparison with an
  // expected list.
  std::vector<std::string> storedAssets() {
    std::vector<std::string> names = files::listFolderNames(folder_ / "cloud.sqlite-assets");
    std::sort(names.begin(), names.end());
    return names;
  }
  // The asset is a new upload: a file and no reference. The digest is not checked against the file
  // here.
  static CloudRecord segment(const std::string& name, const std::string& digest, const fs::path& file) {
    return CloudRecord{name, "AudioSegment", std::nullopt,
                       {{"sha256", digest}, {"audio", CloudAsset{file, "", std::nullopt}}}};
  }

  fs::path folder_;
  fs::path file_;
};

std::int64_t tagNumber(const CloudRecord& record) { return std::stoll(*record.recordChangeTag); }

// Runs `work` in a forked child that exits 0 when it returns and 1, after saying why, when it throws.
pid_t forkChild(const std::function<void()>& work) {
  // A failed fork also returns here, as -1, so callers have to check the result before they wait
  // for it.
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only the child reaches this point. It ends in _exit, so it never goes on into the parent's
  // test body and runs no exit handlers or static destructors of the test program.
  int status = 0;
  try {
    work();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "child %d: %s\n", static_cast<int>(::getpid()), error.what());
    status = 1;
  }
  ::_exit(status);
}

// Anything that is not a positive number gives the fallback: unset, "abc", "0" and "-5" all do,
// while "500" gives 500.
int envCount(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

TEST_F(LocalCloudDatabaseTest, ConcurrentWritersInTwoProcessesLoseNothingAndTheFeedMissesNothing) {
  const int perWriter = envCount("SONVELLA_CLOUD_CONCURRENT_WRITES", 150);
  {
    LocalCloudDatabase db(file_);
    db.saveZone(kZone, {});
  }
  std::vector<pid_t> writers;
  for (int w = 0; w < 2; ++w) {
    // Capturing by reference works across the loop because fork gives the child its own copy of w
    // as it was at that moment.
    pid_t pid = forkChild([&] {
      LocalCloudDatabase db(file_);
      for (int i = 0; i < perWriter; ++i) {
        std::string name = "w" + std::to_string(w) + "-" + std::to_string(i);
        CloudRecord record{name, "Recording", std::nullopt, {{"recordingID", name}}};
        CloudRecord saved = db.saveRecord(kZone, record, {});
        // Every third record is saved again, so the feed also sees replacements.
        if (i % 3 == 0) {
          saved.fields["payload"] = CloudBytes{"again"};
          db.saveRecord(kZone, saved, {});
        }
      }
    });
    ASSERT_GE(pid, 0);
    writers.push_back(pid);
  }

  // Read the feed while they write: every page's tags rise strictly, and every token is at or
  // past the last tag it covers.
  LocalCloudDatabase reader(file_);
  std::optional<std::string> token;
  std::map<std::string, CloudRecord> seen;
  std::int64_t lastTag = 0;
  // Reads the page after token and moves token on. lastTag lives outside the lambda, so tags must
  // rise across pages too, and a record saved again comes back with a higher tag and replaces its
  // entry in seen. The number in a token is what follows its first dot: "abc.42" gives 42.
  auto readPage = [&] {
    CloudZoneChanges page = reader.fetchZoneChanges(kZone, token, {"recordingID", "payload"}, 200, {});
    for (const auto& record : page.modified) {
      std::int64_t tag = tagNumber(record);
      EXPECT_GT(tag, lastTag);
      lastTag = tag;
      seen[record.recordName] = record;
    }
    std::int64_t tokenNumber = std::stoll(page.syncToken.substr(page.syncToken.find('.') + 1));
    EXPECT_GE(tokenNumber, lastTag);
    token = page.syncToken;
    return page.moreComing;
  };
  int running = 2;
  while (running > 0) {
    readPage();
    // WNOHANG makes waitpid return 0 while a child still runs, so the feed is read again instead
    // of blocking. A finished child's pid becomes -1, and the pid > 0 test keeps it from being
    // waited for twice; waitpid(-1) would mean any child.
    for (auto& pid : writers) {
      int status = 0;
      if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = -1;
        --running;
      }
    }
  }
  // The last page in the loop may have been read before the final commits, so the rest is drained
  // once both writers are known to be gone.
  while (readPage()) {
  }
  readPage();
  // With the default 150 writes this is 300 names. Second saves reuse a name and add no entry, and
  // at 200 records a page the feed needs more than one page.
  ASSERT_EQ(seen.size(), static_cast<size_t>(2 * perWriter));
  for (int w = 0; w < 2; ++w)
    for (int i = 0; i < perWriter; i += 3) {
      const CloudRecord& record = seen.at("w" + std::to_string(w) + "-" + std::to_string(i));
      ASSERT_NE(record.bytesField("payload"), nullptr);
      EXPECT_EQ(record.bytesField("payload")->data, "again");
    }
  // The feed's view is the store's view.
  for (const auto& [name, record] : seen) EXPECT_EQ(reader.fetchRecord(kZone, name, {}), record);
}

// No handle is opened before the forks, so the file does not exist yet and the three children race
// to create it. All of them save the same zone, so saving a zone that is already there has to
// succeed; otherwise a child exits 1.
TEST_F(LocalCloudDatabaseTest, ProcessesCreatingTheSameNewDatabaseAgreeOnIt) {
  const int processes = 3;
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    pid_t pid = forkChild([&] {
      LocalCloudDatabase db(file_);
      db.saveZone(kZone, {});
      db.saveRecord(kZone, CloudRecord{"p" + std::to_string(p), "Recording", std::nullopt, {}}, {});
    });
    ASSERT_GE(pid, 0);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  LocalCloudDatabase db(file_);
  EXPECT_EQ(db.fetchZoneChanges(kZone, std::nullopt, {}, 200, {}).modified.size(), static_cast<size_t>(processes));
}

TEST_F(LocalCloudDatabaseTest, AStoredAssetWhoseBytesChangedIsAnErrorNeverReturned) {
  LocalCloudDatabase db(file_);
  db.saveZone(kZone, {});
  std::string audio(20000, 'a');
  CloudRecord saved = db.saveRecord(kZone, segment("s-1", sha256Hex(audio), write("a.m4a", audio)), {});
  const CloudAsset& asset = *saved.assetField("audio");
  fs::path destination = write("destination.m4a", "kept");

  struct Case {
    const char* what;
    std::string bytes;
  };
  std::string sameSize = audio;
  // Only the content differs here, so comparing sizes cannot catch it; the bytes have to be
  // checked against the digest.
  sameSize[12345] = 'b';
  for (const Case& tamper : {Case{"same size, one byte", sameSize}, Case{"shorter", audio.substr(1)},
                             Case{"longer", audio + "x"}, Case{"empty", ""}}) {
    SCOPED_TRACE(tamper.what);
    db.corruptStoredAsset(asset.reference, tamper.bytes);
    try {
      db.fetchAsset(asset, destination, {});
      ADD_FAILURE() << "tampered bytes were returned";
    } catch (const CloudError& error) {
      EXPECT_EQ(error.kind(), CloudErrorKind::invalidResponse);
    }
    EXPECT_EQ(files::readFile(destination), "kept");
  }
  for (const auto& name : files::listFolderNames(folder_)) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST_F(LocalCloudDatabaseTest, AReplacedRecordAssetKeepsTheRecordsOwnDigest) {
  LocalCloudDatabase db(file_);
  db.saveZone(kZone, {});
  std::string audio = "original audio";
  CloudRecord saved = db.saveRecord(kZone, segment("s-1", sha256Hex(audio), write("a.m4a", audio)), {});
  CloudRecord replaced = db.replaceRecordAsset(kZone, "s-1", "audio", write("b.m4a", "other audio"));
  // The record's own sha256 still describes the old bytes while the asset reference names the new
  // ones. The fetch below succeeds all the same, because the stored bytes match the reference.
  EXPECT_EQ(*replaced.stringField("sha256"), sha256Hex(audio));
  EXPECT_EQ(replaced.assetField("audio")->reference, sha256Hex("other audio"));
  EXPECT_NE(replaced.recordChangeTag, saved.recordChangeTag);
  db.fetchAsset(*db.fetchRecord(kZone, "s-1", {}).assetField("audio"), folder_ / "out.m4a", {});
  EXPECT_EQ(files::readFile(folder_ / "out.m4a"), "other audio");
  // The old bytes had no other record: their file is gone.
  EXPECT_EQ(storedAssets(), std::vector<std::string>{sha256Hex("other audio")});
}

TEST_F(LocalCloudDatabaseTest, SharedAssetFilesLiveUntilTheirLastRecordGoes) {
  LocalCloudDatabase db(file_);
  db.saveZone(kZone, {});
  std::string audio = "shared bytes";
  std::string digest = sha256Hex(audio);
  db.saveRecord(kZone, segment("a", digest, write("a.m4a", audio)), {});
  db.saveRecord(kZone, segment("b", digest, write("b.m4a", audio)), {});
  // A record saved again with its fetched asset keeps it without a file.
  CloudRecord resaved = db.fetchRecord(kZone, "b", {});
  resaved.fields["note"] = std::string("touched");
  db.saveRecord(kZone, resaved, {});
  EXPECT_EQ(storedAssets(), std::vector<std::string>{digest});
  db.deleteRecord(kZone, "a", {});
  EXPECT_EQ(storedAssets(), std::vector<std::string>{digest});
  db.deleteRecord(kZone, "b", {});
  EXPECT_TRUE(storedAssets().empty());
  // A reference to bytes no longer stored is refused.
  EXPECT_THROW(db.fetchAsset(CloudAsset{std::nullopt, digest, 12}, folder_ / "x", {}), CloudError);
  EXPECT_THROW(db.saveRecord(kZone, resaved, {}), CloudError);
  EXPECT_THROW(db.fetchAsset(CloudAsset{std::nullopt, "../cloud.sqlite", 1}, folder_ / "x", {}), std::invalid_argument);
  // A release that a crash cut short is finished by the next open.
  {
    // Writes an assets row through plain SQLite, plus its file, with no record naming either: the
    // state left when the last reference went but the file was not yet removed. The 6 is the
    // length of "orphan".
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file_.c_str(), &raw), SQLITE_OK);
    std::string sql = "INSERT INTO assets(digest, size) VALUES('" + sha256Hex("orphan") + "', 6)";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    files::writeFileAtomically(folder_ / "cloud.sqlite-assets" / sha256Hex("orphan"), "orphan");
    LocalCloudDatabase reopened(file_);
    EXPECT_TRUE(storedAssets().empty());
  }
  // The same bytes stored anew after their file was removed.
  db.saveRecord(kZone, segment("c", digest, write("c.m4a", audio)), {});
  db.fetchAsset(*db.fetchRecord(kZone, "c", {}).assetField("audio"), folder_ / "c-out", {});
  EXPECT_EQ(files::readFile(folder_ / "c-out"), audio);
}

TEST_F(LocalCloudDatabaseTest, PagesOfLargeRecordsStopEarlyAndStorageIsPrivate) {
  LocalCloudDatabase db(file_);
  db.saveZone(kZone, {});
  // 20 records are far below the limit of 200, so moreComing on the first page can only come from
  // their size. The 7 taken off the payload is the length of the key "payload", so key and value
  // together come to kMaxRecordFieldBytes.
  const int count = 20;
  for (int i = 0; i < count; ++i)
    db.saveRecord(kZone,
                  CloudRecord{"big-" + std::to_string(i), "Recording", std::nullopt,
                              {{"payload", CloudBytes{std::string(static_cast<size_t>(kMaxRecordFieldBytes) - 7, 'p')}}}},
                  {});
  CloudZoneChanges first = db.fetchZoneChanges(kZone, std::nullopt, {}, 200, {});
  EXPECT_TRUE(first.moreComing);
  EXPECT_GT(first.modified.size(), 0u);
  EXPECT_LT(first.modified.size(), static_cast<size_t>(count));
  CloudZoneChanges rest = db.fetchZoneChanges(kZone, first.syncToken, {}, 200, {});
  EXPECT_FALSE(rest.moreComing);
  EXPECT_EQ(first.modified.size() + rest.modified.size(), static_cast<size_t>(count));

  // Checked while db is open, because SQLite removes the -wal file when the last connection closes
  // cleanly.
  for (const fs::path& path : {file_, fs::path(file_.string() + "-wal"), folder_ / "cloud.sqlite-assets"}) {
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 077, 0u) << path;
  }
}

TEST_F(LocalCloudDatabaseTest, AccountResetAndStatusAreSeenByEveryHandle) {
  LocalCloudDatabase first(file_);
  LocalCloudDatabase second(file_);
  std::string before = first.currentUserRecordName({});
  EXPECT_EQ(second.currentUserRecordName({}), before);
  std::string after = first.resetAccount();
  EXPECT_NE(after, before);
  // This handle was opened before the reset, so the answer has to come from the file and not from
  // a copy the handle keeps.
  EXPECT_EQ(second.currentUserRecordName({}), after);
  second.setAccountStatus(CloudAccountStatus::noAccount);
  EXPECT_EQ(first.accountStatus({}), CloudAccountStatus::noAccount);
}

TEST_F(LocalCloudDatabaseTest, DataOutlivesTheHandleThatWroteIt) {
  CloudRecord saved;
  {
    LocalCloudDatabase db(file_);
    db.saveZone(kZone, {});
    saved = db.saveRecord(kZone, segment("s", sha256Hex("x"), write("x", "x")), {});
  }
  LocalCloudDatabase db(file_);
  EXPECT_EQ(db.fetchRecord(kZone, "s", {}), saved);
  // Change numbers go on from where they were.
  CloudRecord next = db.saveRecord(kZone, CloudRecord{"t", "Recording", std::nullopt, {}}, {});
  EXPECT_GT(tagNumber(next), tagNumber(saved));
}

TEST_F(LocalCloudDatabaseTest, AFileThatIsNotOursIsRefusedAndLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  auto otherDatabase = [](const char* sql) {
    return [sql](const fs::path& path) {
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(other);
    };
  };
  const Case cases[] = {
      {"text file", [](const fs::path& path) { files::writeFileAtomically(path, std::string(5000, 'x')); }},
      {"another program's database", otherDatabase("CREATE TABLE notes(text)")},
      {"another application id", otherDatabase("PRAGMA application_id=42")},
      {"a newer version of ours", otherDatabase("PRAGMA application_id=1398162244; PRAGMA user_version=9")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path path = folder_ / (std::string("other-") + makeUUID());
    c.make(path);
    // Taken before the open so that any write shows up. Even switching a foreign database to WAL
    // mode would, since SQLite records that mode in the file header.
    std::string before = files::readFile(path);
    try {
      LocalCloudDatabase db(path);
      ADD_FAILURE() << "opened";
    } catch (const CloudError& error) {
      EXPECT_EQ(error.kind(), CloudErrorKind::configuration);
      EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos);
    }
    EXPECT_EQ(files::readFile(path), before);
  }
  // An empty file is a new database.
  files::writeFileAtomically(folder_ / "empty.sqlite", "");
  LocalCloudDatabase db(folder_ / "empty.sqlite");
  EXPECT_EQ(db.accountStatus({}), CloudAccountStatus::available);
}

TEST_F(LocalCloudDatabaseTest, TokensOfAnotherDatabaseAreRefused) {
  LocalCloudDatabase db(file_);
  LocalCloudDatabase other(folder_ / "other.sqlite");
  db.saveZone(kZone, {});
  other.saveZone(kZone, {});
  std::string foreign = other.fetchZoneChanges(kZone, std::nullopt, {}, 200, {}).syncToken;
  std::string own = db.fetchZoneChanges(kZone, std::nullopt, {}, 200, {}).syncToken;
  // The foreign token is well formed and comes from a zone of the same name, so its refusal must
  // rest on which database made it. The last two begin with a valid token, so a parser that stops
  // at the first odd character would let them through.
  for (const std::string& token : {foreign, std::string(""), std::string("garbage"), own + "x", own + ".1"}) {
    try {
      db.fetchZoneChanges(kZone, token, {}, 200, {});
      ADD_FAILURE() << token;
    } catch (const CloudError& error) {
      EXPECT_EQ(error.kind(), CloudErrorKind::invalidResponse) << token;
    }
  }
}

TEST_F(LocalCloudDatabaseTest, AStopEndsAnAssetCopyMidway) {
  LocalCloudDatabase db(file_);
  db.saveZone(kZone, {});
  // A pipe as the asset file that stays open after the stop: only a copy that looks at the stop
  // between pieces returns while the writer is still writing.
  fs::path pipe = folder_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::stop_source source;
  std::atomic<bool> saveReturned = false;
  std::atomic<bool> writerGaveUp = false;
  ::signal(SIGPIPE, SIG_IGN);  // the copy closes its end early
  std::thread feeder([&] {
    try {
      // Opening a FIFO for writing blocks until saveRecord opens the other end for reading, so the
      // two threads meet here.
      files::UniqueFd fd = files::openFile(pipe, O_WRONLY);
      // 1 MiB is more than a pipe holds by default, so this returns only once the copy has read a
      // good part of it; the stop that follows lands in the middle of the copy.
      files::writeAll(fd.get(), std::string(1 << 20, 'p'), pipe);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      source.request_stop();
      // Keeps the pipe open and supplied after the stop. Without the ten-second limit a copy that
      // ignored the stop would read on and the test would hang; giving up closes the pipe and
      // records the failure.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!saveReturned) {
        if (std::chrono::steady_clock::now() > deadline) {
          writerGaveUp = true;
          break;
        }
        files::writeAll(fd.get(), std::string(4096, 'q'), pipe);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } catch (const fs::filesystem_error&) {
    }
  });
  EXPECT_THROW(db.saveRecord(kZone, segment("s", "d", pipe), source.get_token()), TaskCancellation);
  saveReturned = true;
  feeder.join();
  EXPECT_FALSE(writerGaveUp);
  EXPECT_THROW(db.fetchRecord(kZone, "s", {}), CloudError);
  EXPECT_TRUE(storedAssets().empty());
}

TEST_F(LocalCloudDatabaseTest, AWaitForABusyDatabaseEndsOnStop) {
  LocalCloudDatabase db(file_);
  db.saveZone(kZone, {});
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(file_.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Reads are not held up by a writer.
  EXPECT_NO_THROW(db.fetchZoneChanges(kZone, std::nullopt, {}, 200, {}));
  std::stop_source source;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    source.request_stop();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(db.saveRecord(kZone, CloudRecord{"r", "Recording", std::nullopt, {}}, source.get_token()),
               TaskCancellation);
  stopper.join();
  // The stop comes after 200 ms and the full wait is 30 s, so finishing below kBusyTimeout shows
  // that the stop ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, LocalCloudDatabase::kBusyTimeout);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  // With the lock released the same save goes through on the same handle, so the cancelled wait
  // left no transaction open.
  EXPECT_NO_THROW(db.saveRecord(kZone, CloudRecord{"r", "Recording", std::nullopt, {}}, {}));
}

}  // namespace
}  // namespace sonvella::cloud
