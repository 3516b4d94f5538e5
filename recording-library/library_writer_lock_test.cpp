/*
 * Tries the writer lock on real files: a second holder is refused even within one process, the
 * lock is free again once its holder is destroyed, and a symbolic link in the lock file's place is
 * rejected.
 */
#include "recording-library/library_writer_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temporary_folder.h"

namespace sonvella {
namespace {
namespace fs = std::filesystem;
using testing::TemporaryFolder;

TEST(LibraryWriterLock, OneWriterAtATime) {
  TemporaryFolder tmp;
  fs::path root = tmp.path() / "library";
  {
    LibraryWriterLock first(root);
    EXPECT_THROW(LibraryWriterLock second(root), LibraryBusyError);
    struct stat st{};
    ASSERT_EQ(::stat((root / "writer.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  LibraryWriterLock again(root);
  EXPECT_TRUE(fs::exists(root / "writer.lock")) << "never deleted";

  fs::path other = tmp.path() / "other";
  fs::create_directories(other);
  fs::create_symlink(tmp.path() / "elsewhere", other / "writer.lock");
  EXPECT_THROW(LibraryWriterLock linked(other), fs::filesystem_error);
  // The link dangles, so an open that followed it while creating would have made this file.
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere"));
}

}  // namespace
}  // namespace sonvella
