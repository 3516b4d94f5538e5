#include "foundation/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include "foundation/file_lock.h"
#include "foundation/process.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("files-" + makeUUID());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesAndLeavesNoTemporary) {
  auto target = dir_ / "state.json";
  files::writeFileAtomically(target, "one");
  files::writeFileAtomically(target, "two");
  EXPECT_EQ(files::readFile(target), "two");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_THROW(files::writeFileAtomically(dir_ / "missing" / "x", "y"), fs::filesystem_error);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, CreateDirectoriesUsesTheGivenMode) {
  files::createDirectories(dir_ / "a" / "b", 0700);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FilesTest, LockFileIsExclusiveAcrossOpenFilesAndRefusesSymlinks) {
  FileLock first(dir_ / "worker.lock");
  FileLock second(dir_ / "worker.lock");
  ASSERT_TRUE(first.tryLock());
  EXPECT_FALSE(second.tryLock());
  first.unlock();
  EXPECT_TRUE(second.tryLock());
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "worker.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::create_symlink(dir_ / "worker.lock", dir_ / "link.lock");
  EXPECT_THROW(FileLock(dir_ / "link.lock"), fs::filesystem_error);
}

TEST_F(FilesTest, DetachedChildRunsInItsOwnSessionWithNullStreams) {
  auto out = dir_ / "out";
  spawnDetached({"/bin/sh", "-c", "cut -d' ' -f6 /proc/$$/stat > '" + out.string() + ".sid'; ls -l /proc/$$/fd/0 /proc/$$/fd/1 > '" +
                                      out.string() + ".fds' 2>&1; mv '" + out.string() + ".sid' '" + out.string() + "'"});
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(out));
  EXPECT_NE(std::stoi(files::readFile(out)), static_cast<int>(::getsid(0)));
  auto fds = files::readFile(out.string() + ".fds");
  EXPECT_NE(fds.find("/dev/null"), std::string::npos) << fds;
  EXPECT_THROW(spawnDetached({(dir_ / "no-such-program").string()}), std::system_error);
}

TEST_F(FilesTest, RunAndWaitReportsExitStatus) {
  EXPECT_EQ(runAndWait({"/bin/sh", "-c", "exit 3"}), 3);
  EXPECT_EQ(runAndWait({"/bin/true"}), 0);
}

// The listing tells each kind without following a link, and a listed name opens as a regular file
// only when it is one.
TEST_F(FilesTest, ListingTellsKindsAndOpensOnlyRegularFiles) {
  files::writeFileAtomically(dir_ / "file", "bytes");
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "file", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  files::UniqueFd folder = files::openFolder(dir_);
  auto entries = files::listFolderAt(folder.get());
  ASSERT_TRUE(entries);
  std::map<std::string, files::EntryKind> kinds;
  for (const auto& entry : *entries) kinds[entry.name] = entry.kind;
  EXPECT_EQ(kinds, (std::map<std::string, files::EntryKind>{{"fifo", files::EntryKind::other},
                                                            {"file", files::EntryKind::regularFile},
                                                            {"folder", files::EntryKind::folder},
                                                            {"link", files::EntryKind::link}}));
  std::uintmax_t size = 0;
  EXPECT_TRUE(files::openRegularFileAt(folder.get(), "file", &size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(files::regularFileIdentityAt(folder.get(), "file"), files::regularFileIdentity(dir_ / "file"));
  for (const char* name : {"link", "fifo", "folder", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(files::openRegularFileAt(folder.get(), name), fs::filesystem_error);
    EXPECT_FALSE(files::regularFileIdentityAt(folder.get(), name));
  }
  EXPECT_FALSE(files::listFolder(dir_ / "missing"));
}

}  // namespace
}  // namespace sonvella
