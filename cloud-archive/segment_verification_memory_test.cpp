#include "cloud-archive/segment_verification_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <fstream>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SegmentVerificationMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("verification-memory-" + makeUUID());
    fs::create_directories(root_ / "rec");
    file_ = root_ / "rec" / "segment-0000.m4a";
    std::ofstream(file_, std::ios::binary) << "original segment bytes";
  }
  void TearDown() override { fs::remove_all(root_); }

  // One pass over the file with a memory loaded from disk, as a new process would.
  std::pair<std::string, std::size_t> pass(Instant when) {
    SegmentVerificationMemory memory(root_, true);
    memory.beginPass(when);
    std::string digest = memory.digest(file_);
    memory.endPass(true, when);
    return {digest, memory.hashed()};
  }

  fs::path root_;
  fs::path file_;
  Instant t0_ = now();
};

TEST_F(SegmentVerificationMemoryTest, UnchangedFilesAreReadOnlyInTheDailyFullPass) {
  EXPECT_EQ(pass(t0_).second, 1u) << "the first pass is a full pass";
  auto [digest, hashed] = pass(t0_ + 1h);
  EXPECT_EQ(hashed, 0u);
  EXPECT_EQ(digest, sha256Hex("original segment bytes"));
  EXPECT_EQ(pass(t0_ + 23h).second, 0u);
  EXPECT_EQ(pass(t0_ + 24h).second, 1u) << "a day after the last full pass everything is read again";
  EXPECT_EQ(pass(t0_ + 25h).second, 0u);
  EXPECT_EQ(pass(t0_ - 1h).second, 1u) << "a clock set back makes the pass full";
}

TEST_F(SegmentVerificationMemoryTest, AnyChangeThroughTheFileSystemIsReadAtOnce) {
  pass(t0_);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // Same size, same modification time put back: only the change time tells.
  {
    std::fstream f(file_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('O');
  }
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  auto [digest, hashed] = pass(t0_ + 1h);
  EXPECT_EQ(hashed, 1u);
  EXPECT_EQ(digest, sha256Hex("Original segment bytes"));

  // A replaced file (new inode) is read too.
  fs::path other = root_ / "rec" / "replacement";
  std::ofstream(other, std::ios::binary) << "replacement bytes!!!!!";
  fs::rename(other, file_);
  EXPECT_EQ(pass(t0_ + 2h), std::make_pair(sha256Hex("replacement bytes!!!!!"), std::size_t{1}));
}

// A file intake placed with its carried digest is not read again by the same pass, a full pass
// included; once it changes, or in the next day's full pass, it is read.
TEST_F(SegmentVerificationMemoryTest, PlacedFilesCountAsReadOnlyWhileUnchanged) {
  const std::string digest = sha256Hex("original segment bytes");
  {
    SegmentVerificationMemory memory(root_, true);
    memory.beginPass(t0_);
    ASSERT_TRUE(memory.fullPass());
    memory.remember(file_, *files::regularFileIdentity(file_), digest);
    EXPECT_EQ(memory.digest(file_), digest);
    EXPECT_EQ(memory.hashed(), 0u);

    // Rewritten after it was placed (another size, so the change shows within one clock tick):
    // its identity no longer matches, so it is read.
    std::ofstream(file_, std::ios::binary) << "rewritten segment bytes";
    EXPECT_EQ(memory.digest(file_), sha256Hex("rewritten segment bytes"));
    EXPECT_EQ(memory.hashed(), 1u);
    memory.endPass(true, t0_);
  }
  EXPECT_EQ(pass(t0_ + 1h).second, 0u);
  EXPECT_EQ(pass(t0_ + 24h).second, 1u) << "the next full pass reads what an earlier pass took";
}

TEST_F(SegmentVerificationMemoryTest, DisabledOrUnreadableMemoryReadsEverything) {
  pass(t0_);
  SegmentVerificationMemory disabled(root_, false);
  disabled.beginPass(t0_ + 1h);
  disabled.digest(file_);
  EXPECT_EQ(disabled.hashed(), 1u);

  files::writeFileAtomically(root_ / SegmentVerificationMemory::kFileName, "{not json", 0644);
  EXPECT_EQ(pass(t0_ + 1h).second, 1u);
  fs::remove(file_);
  SegmentVerificationMemory memory(root_, true);
  memory.beginPass(t0_ + 2h);
  EXPECT_THROW(memory.digest(file_), std::exception);
}

}  // namespace
}  // namespace sonvella
