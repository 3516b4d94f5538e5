/*
 * Derives all test material from a segment's index, so a manifest, a segment's description and an
 * incoming file made separately agree on bytes, digest and size without sharing state. The fixture
 * puts the library and the incoming files side by side in one temporary folder. Its complete()
 * takes the full path through the store: accept the manifest, receive each segment in index order,
 * then optionally confirm.
 */
#pragma once
// The library and incoming files the intake, local copy and boundary tests share: a store in a
// fresh folder, segments of known random bytes, and manifests of them.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "recording-library/phone_store.h"
#include "recording-library/store_error_texts.h"

namespace sonvella::intake_testing {
namespace fs = std::filesystem;
using C = LocalIntegrityError::Case;

class TemporaryFolder {
 public:
  explicit TemporaryFolder(const fs::path& parent = fs::temp_directory_path()) {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a mutable string;
    // `parent` must already exist.
    std::string pattern = (parent / "intake-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TemporaryFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void writeBytes(const fs::path& file, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before
  // the caller uses the file.
  std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string bytesFor(std::int64_t index, size_t size = 4096) {
  // The seed depends on the index alone (0 gives 1, 2 gives 15839) and mt19937's sequence is fixed
  // by the standard, so repeated calls return identical bytes.
  std::mt19937 random(static_cast<unsigned>(index * 7919 + 1));
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

inline LocalSegment segmentOf(std::int64_t index, const std::string& bytes) {
  return {index, segmentFilename(index), sha256Hex(bytes), 5.0, static_cast<std::int64_t>(bytes.size()), 24000.0,
          "aac-lc"};
}

inline LocalManifest manifestOf(const std::string& id, std::int64_t revision, std::int64_t count, bool finalized) {
  LocalManifest m;
  m.id = id;
  m.recordedAt = "2026-03-01T08:00:00.000Z";
  m.revision = revision;
  m.finalized = finalized;
  m.timeZoneIdentifier = "Asia/Shanghai";
  for (std::int64_t i = 0; i < count; ++i) m.segments.push_back(segmentOf(i, bytesFor(i)));
  // Matches the 5.0 seconds segmentOf gives each segment: three segments make 15 seconds, none
  // makes 0.
  m.durationSeconds = 5.0 * static_cast<double>(count);
  return m;
}

inline std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& name : files::listFolderNames(folder))
    if (name.rfind("receive-", 0) == 0) names.push_back(name);
  return names;
}

template <class F>
C integrityCase(F f) {
  try {
    f();
  } catch (const LocalIntegrityError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no LocalIntegrityError";
  // Only satisfies the return type: the failure recorded above already fails the test, even one
  // that expects `deleted`. Exceptions of other types pass through to the caller.
  return C::deleted;
}

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<LocalPhoneStore>(tmp_.path() / "library");
    fs::create_directories(tmp_.path() / "incoming");
  }
  // An incoming file holding segment `index`'s bytes, on the library's file system.
  fs::path incoming(std::int64_t index, const std::string& bytes = {}) {
    // The UUID lets the same segment be delivered twice without the second file overwriting the
    // first.
    fs::path file = tmp_.path() / "incoming" / (std::to_string(index) + "-" + makeUUID());
    // Empty `bytes` means the default content, so this cannot make an empty file.
    writeBytes(file, bytes.empty() ? bytesFor(index) : bytes);
    return file;
  }
  LocalSegmentReceipt receive(const std::string& id, std::int64_t index,
                              const std::optional<std::string>& token = std::nullopt) {
    return store_->intake().receiveSegment(segmentOf(index, bytesFor(index)), id, token, incoming(index));
  }
  // A finalized recording of `count` segments, every segment received, confirmed when `confirm`.
  std::string complete(std::int64_t count, bool confirm = true) {
    std::string id = makeUUID();
    store_->intake().acceptManifest(manifestOf(id, 1, count, true));
    for (std::int64_t i = 0; i < count; ++i) receive(id, i);
    if (confirm) {
      EXPECT_TRUE(store_->intake().confirmRecording(id));
    }
    return id;
  }
  fs::path folder(const std::string& id) const { return store_->recordDirectory(id); }
  std::string indexBytes(const std::string& id) const { return files::readFile(folder(id) / "record.json"); }

  // Declared before store_ so that it is destroyed after it: the store is gone before its folder
  // is removed.
  TemporaryFolder tmp_;
  std::unique_ptr<LocalPhoneStore> store_;
};

inline mode_t modeOf(const fs::path& item) {
  // Zeroed so that a failed lstat, which EXPECT_EQ reports without returning, yields mode 0. lstat
  // describes a symbolic link itself, not its target.
  struct stat st{};
  EXPECT_EQ(::lstat(item.c_str(), &st), 0) << item;
  // Drops the file type bits and keeps permissions, setuid, setgid and sticky: 0100600 becomes
  // 0600.
  return st.st_mode & 07777;
}

}  // namespace sonvella::intake_testing
