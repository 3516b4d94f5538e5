/*
 * Exercises PendingExport on real temporary folders, once for each kind of file it can write. One
 * test follows an export from creation through writing, flushing and placing, and compares the
 * folder's names and the target's contents at each stage. The other puts a live export beside
 * leftovers and look-alike names, then opens further exports to see which entries their
 * constructors remove. Scopes matter throughout: closing a block runs the destructor, whose effect
 * is then read from the folder.
 */
#include "recording-library/pending_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "foundation/files.h"
#include "foundation/uuid.h"
#include "tests/support/temporary_folder.h"

namespace sonvella {
namespace {
namespace fs = std::filesystem;
using Kind = PendingExport::Kind;

std::set<std::string> namesIn(const fs::path& folder) {
  auto names = files::listFolderNames(folder);
  return {names.begin(), names.end()};
}

std::string pendingName() { return "pending-" + toUpperASCII(makeUUID()) + ".m4a"; }

void writeThrough(const PendingExport& pending, const std::string& bytes) {
  files::UniqueFd fd = pending.descriptor();
  files::writeAll(fd.get(), bytes, "pending");
}

struct KindCase {
  const char* name;
  Kind kind;
};
const KindCase kKinds[] = {{"unnamed where the file system allows", Kind::unnamedWhereSupported},
                           {"named, as without unnamed files", Kind::named}};

TEST(PendingExport, TheFileAppearsOnlyAtItsDestinationWithTheGivenMode) {
  // The mask can only be read by setting one, so it is set to 0 and put back at once, before
  // anything is created.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  for (const auto& c : kKinds) {
    SCOPED_TRACE(c.name);
    testing::TemporaryFolder folder;
    const fs::path target = folder.path() / "export.m4a";
    std::ofstream(target) << "the previous export";
    {
      PendingExport pending(folder.path(), 0644, c.kind);
      writeThrough(pending, "the new export");
      auto during = namesIn(folder.path());
      if (c.kind == Kind::named) {
        ASSERT_EQ(during.size(), 2u);
        EXPECT_TRUE(isPendingExportName(pending.path().filename().string())) << pending.path();
      } else {
        // This expectation needs a temporary folder on a file system that supports unnamed files;
        // elsewhere the export falls back to a name.
        EXPECT_EQ(during, std::set<std::string>{"export.m4a"}) << "an unnamed file is not in the folder";
        EXPECT_EQ(pending.path(), fs::path());
      }
      EXPECT_EQ(files::readFile(target), "the previous export");
      pending.sync();
      pending.placeAt(target);
    }
    EXPECT_EQ(namesIn(folder.path()), std::set<std::string>{"export.m4a"});
    EXPECT_EQ(files::readFile(target), "the new export");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // With a mask of 022 the mode stays 0644; with 077 it becomes 0600.
    EXPECT_EQ(st.st_mode & 07777, 0644u & ~umask);

    // One given up, or whose rename is refused (a folder is in the way), leaves nothing.
    { PendingExport abandoned(folder.path(), 0600, c.kind); }
    fs::create_directories(folder.path() / "in the way" / "content");
    {
      PendingExport refused(folder.path(), 0600, c.kind);
      writeThrough(refused, "never placed");
      EXPECT_THROW(refused.placeAt(folder.path() / "in the way"), fs::filesystem_error);
    }
    EXPECT_EQ(namesIn(folder.path()), (std::set<std::string>{"export.m4a", "in the way"}));
  }
}

TEST(PendingExport, OnlyPendingFilesNoExportHoldsAreRemoved) {
  testing::TemporaryFolder folder;
  const fs::path dir = folder.path();
  // Stays open to the end of the test, so its lock is held while each later export cleans the
  // folder.
  PendingExport live(dir, 0600, Kind::named);
  const std::string stale = pendingName(), staleEmpty = pendingName();
  std::ofstream(dir / stale) << "half an export";
  std::ofstream(dir / staleEmpty);
  // Names of the user's that merely look alike, a folder and a link under our own kind of name.
  const std::string lowerCase = "pending-" + makeUUID() + ".m4a", folderName = pendingName(), link = pendingName();
  const std::set<std::string> users = {"pending-notes.m4a", lowerCase, stale + ".txt", "export.m4a"};
  for (const auto& name : users) std::ofstream(dir / name) << "the user's";
  fs::create_directory(dir / folderName);
  fs::create_symlink(dir / "export.m4a", dir / link);

  for (const auto& kind : {Kind::unnamedWhereSupported, Kind::named}) {
    PendingExport next(dir, 0600, kind);
    std::set<std::string> expected = users;
    // Neither stale name is expected in either round: the first constructor has to remove both,
    // and the second must leave the rest alone.
    expected.insert({live.path().filename().string(), folderName, link});
    if (kind == Kind::named) expected.insert(next.path().filename().string());
    EXPECT_EQ(namesIn(dir), expected);
  }
  EXPECT_EQ(files::readFile(dir / "export.m4a"), "the user's");
  EXPECT_TRUE(fs::exists(live.path()));
}

}  // namespace
}  // namespace sonvella
