// What may enter the library: sources that are already part of a library are refused.
#include "recording-library/library_boundary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "foundation/files.h"
#include "foundation/uuid.h"
#include "recording-library/phone_store.h"
#include "recording-library/store_error_texts.h"
#include "tests/support/intake_fixture.h"

namespace sonvella {
namespace {
using namespace intake_testing;

// A file that is already part of the library, by any name, is never moved away from it.
TEST_F(IntakeTest, SourcesThatArePartOfTheLibraryAreRefused) {
  std::string stored = complete(1);
  const fs::path segment = folder(stored) / segmentFilename(0);
  std::string id = makeUUID();
  store_->intake().acceptManifest(manifestOf(id, 1, 1, true));
  const std::string before = indexBytes(id);
  fs::create_directory_symlink(store_->root(), tmp_.path() / "linked-library");
  fs::create_hard_link(segment, tmp_.path() / "hard-link");
  struct Row {
    const char* name;
    fs::path source;
  };
  // A recording of another library on this computer.
  LocalPhoneStore otherLibrary(tmp_.path() / "other-library");
  std::string theirs = makeUUID();
  otherLibrary.intake().acceptManifest(manifestOf(theirs, 1, 1, true));
  otherLibrary.intake().receiveSegment(segmentOf(0, bytesFor(0)), theirs, std::nullopt, incoming(0));
  const fs::path theirSegment = otherLibrary.recordDirectory(theirs) / segmentFilename(0);
  const Row rows[] = {
      {"another recording's segment", segment},
      {"a segment of another library", theirSegment},
      {"the same through ..", store_->root() / stored / ".." / stored / segmentFilename(0)},
      {"the same through a linked parent", tmp_.path() / "linked-library" / stored / segmentFilename(0)},
      {"a hard link outside", tmp_.path() / "hard-link"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      store_->intake().receiveSegment(segmentOf(0, bytesFor(0)), id, std::nullopt, row.source);
      ADD_FAILURE() << "accepted";
    } catch (const LocalStoreError& e) {
      EXPECT_EQ(e.errorCase(), LocalStoreError::Case::sourceInsideLibrary);
    }
    EXPECT_EQ(files::readFile(segment), bytesFor(0));
    EXPECT_EQ(indexBytes(id), before);
    EXPECT_TRUE(fs::exists(row.source));
  }
  EXPECT_TRUE(store_->intake().confirmRecording(stored)) << "the stored recording is still complete";
  EXPECT_TRUE(otherLibrary.intake().confirmRecording(theirs)) << "so is the other library's";

  // The library's download folder is where the archive hands files over.
  fs::path download = store_->root() / "incoming" / "download-x.m4a";
  fs::create_directories(download.parent_path());
  writeBytes(download, bytesFor(0));
  store_->intake().receiveSegment(segmentOf(0, bytesFor(0)), id, std::nullopt, download);
  EXPECT_TRUE(store_->intake().confirmRecording(id));
}

}  // namespace
}  // namespace sonvella
