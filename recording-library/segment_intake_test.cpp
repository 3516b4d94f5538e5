// Intake of manifests and segments, receipts and repair, on real files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files.h"
#include "foundation/digest.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "foundation/uuid.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/display_texts.h"
#include "recording-library/phone_store.h"
#include "recording-library/record_limits.h"
#include "recording-library/store_error_texts.h"
#include "tests/support/intake_fixture.h"

namespace sonvella {
namespace {
namespace fs = std::filesystem;
using namespace intake_testing;

// Walks a recording from an open manifest to its receipt. The open manifest lists segments 0 to 4,
// so receiveSegment compares each arrival with its entry, whatever the order. The finalized
// revision is then checked against the received entries, and confirmRecording hashes the stored
// files before it makes the receipt.
TEST_F(IntakeTest, SegmentsInAnyOrderThenTheFinalizedManifestGiveTheReceipt) {
  std::string id = makeUUID();
  store_->intake().acceptManifest(manifestOf(id, 2, 5, false));
  for (std::int64_t index : {3, 0, 4, 1, 2}) {
    fs::path file = incoming(index);
    auto receipt = store_->intake().receiveSegment(segmentOf(index, bytesFor(index)), id, std::nullopt, file);
    EXPECT_EQ(receipt.index, index);
    EXPECT_EQ(receipt.recordingID, id);
    EXPECT_FALSE(fs::exists(file)) << "moved, not copied";
    EXPECT_EQ(files::readFile(folder(id) / segmentFilename(index)), bytesFor(index));
  }
  // All five files are stored by now, but confirmRecording looks at the manifest's finalized flag
  // first and returns nullopt without reading them.
  EXPECT_EQ(store_->intake().confirmRecording(id), std::nullopt) << "not finalized yet";
  EXPECT_EQ(statusLine(store_->loadRecord(id)), "录音中");

  LocalManifest finalized = manifestOf(id, 3, 5, true);
  store_->intake().acceptManifest(finalized);
  auto receipt = store_->intake().confirmRecording(id);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->manifestSha256, manifestDigest(finalized));
  // Equality covers receivedAt too, so this holds because confirmRecording returns the receipt
  // saved in the index instead of stamping a new one.
  EXPECT_EQ(store_->intake().confirmRecording(id), receipt) << "a second confirmation returns the stored receipt";
  auto record = store_->loadRecord(id);
  EXPECT_EQ(statusLine(record), "已保存");
  EXPECT_TRUE(isCompleteLocally(record));
  EXPECT_EQ(record.segmentReceipts.size(), 5u);
  EXPECT_TRUE(leftovers(folder(id)).empty());

  // An older unfinalized revision is harmless; a later one after finalizing is refused.
  EXPECT_EQ(store_->intake().acceptManifest(manifestOf(id, 1, 2, false)).manifest, finalized);
  EXPECT_EQ(integrityCase([&] { store_->intake().acceptManifest(manifestOf(id, 4, 6, true)); }), C::conflictingManifest);
}

TEST_F(IntakeTest, ASegmentBeyondTheManifestNeedsAnOpenRecording) {
  std::string id = makeUUID();
  store_->intake().acceptManifest(manifestOf(id, 1, 3, false));
  // The manifest lists indices 0 to 2, so index 5 has no entry to be compared with. While the
  // manifest is not finalized, receiveSegment stores such a segment and leaves the comparison to a
  // later manifest.
  receive(id, 5);
  EXPECT_EQ(store_->loadRecord(id).received.count(5), 1u);

  std::string closed = makeUUID();
  store_->intake().acceptManifest(manifestOf(closed, 1, 3, true));
  // Same index and same three listed segments, but the manifest is finalized. An index past the
  // end of its list is then refused before the incoming file is examined.
  EXPECT_EQ(integrityCase([&] { receive(closed, 5); }), C::invalidSegment);
  // A finalized manifest that leaves out a received segment is refused too.
  EXPECT_EQ(integrityCase([&] { store_->intake().acceptManifest(manifestOf(id, 2, 3, true)); }), C::invalidSegment);
}

// Each row breaks one rule and must fail before saveRecord and before a file is placed. The index
// bytes, the folder's names and the incoming file are compared around each attempt, so a check
// moved behind the placement step would show up here.
TEST_F(IntakeTest, RefusedInputLeavesIndexFolderAndIncomingFileAsTheyWere) {
  std::string id = makeUUID();
  store_->intake().acceptManifest(manifestOf(id, 3, 3, false));
  receive(id, 0);
  std::string deletedID = makeUUID();
  store_->intake().acceptManifest(manifestOf(deletedID, 1, 1, false));
  store_->writeTombstone(deletedID, {}, false);

  std::string good = bytesFor(1);
  std::string flipped = good;
  flipped[100] = static_cast<char>(flipped[100] ^ 0x10);
  LocalManifest rewritten = manifestOf(id, 4, 3, false);
  // Segment 2 has not been received, only segment 0 has. The refusal therefore comes from merging
  // with the stored manifest (conflictingManifest) and not from the later comparison with received
  // entries, which would give invalidSegment.
  rewritten.segments[2].sha256 = std::string(64, 'a');
  LocalManifest sameRevisionOtherwise = manifestOf(id, 3, 3, true);
  LocalSegment otherDigest = segmentOf(1, good);
  otherDigest.sha256 = std::string(64, 'e');
  struct Row {
    const char* name;
    std::function<void(const fs::path& file)> act;
    C expected;
  };
  const std::vector<Row> rows = {
      {"one byte short",
       [&](const fs::path& f) {
         // Dropping the first byte leaves a file one byte shorter than segment.byteCount, so the
         // size alone refuses it. The next row keeps the size and flips one bit, which only the
         // digest can catch.
         writeBytes(f, good.substr(1));
         store_->intake().receiveSegment(segmentOf(1, good), id, std::nullopt, f);
       },
       C::invalidSegment},
      {"one bit flipped",
       [&](const fs::path& f) {
         writeBytes(f, flipped);
         store_->intake().receiveSegment(segmentOf(1, good), id, std::nullopt, f);
       },
       C::invalidSegment},
      {"segment unlike the manifest's",
       [&](const fs::path& f) { store_->intake().receiveSegment(otherDigest, id, std::nullopt, f); }, C::invalidSegment},
      {"segment 0 again with other bytes",
       [&](const fs::path& f) {
         // These are the right bytes for segment 1, offered as segment 0. The described segment
         // differs from the received entry for index 0, so the refusal comes before the file's
         // size or digest is considered.
         writeBytes(f, good);
         store_->intake().receiveSegment(segmentOf(0, good), id, std::nullopt, f);
       },
       C::invalidSegment},
      {"malformed repair token",
       [&](const fs::path& f) { store_->intake().receiveSegment(segmentOf(1, good), id, "not-a-token", f); },
       C::invalidReceipt},
      {"deleted recording",
       [&](const fs::path& f) { store_->intake().receiveSegment(segmentOf(1, good), deletedID, std::nullopt, f); },
       C::deleted},
      {"manifest rewriting a segment", [&](const fs::path&) { store_->intake().acceptManifest(rewritten); },
       C::conflictingManifest},
      {"same revision, other content", [&](const fs::path&) { store_->intake().acceptManifest(sameRevisionOtherwise); },
       C::conflictingManifest},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string before = indexBytes(id);
    auto namesBefore = files::listFolderNames(folder(id));
    fs::path file = incoming(1);
    std::string fileBytes = files::readFile(file);
    EXPECT_EQ(integrityCase([&] { row.act(file); }), row.expected);
    EXPECT_EQ(indexBytes(id), before);
    auto namesAfter = files::listFolderNames(folder(id));
    // Both lists are sorted so that an added or missing name fails the comparison but a different
    // listing order does not.
    std::sort(namesBefore.begin(), namesBefore.end());
    std::sort(namesAfter.begin(), namesAfter.end());
    EXPECT_EQ(namesAfter, namesBefore);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_NE(files::readFile(file).size(), 0u);
  }
  EXPECT_EQ(files::listFolderNames(folder(deletedID)), std::vector<std::string>{"record.json"});
}

TEST_F(IntakeTest, TheSameSegmentTwiceReturnsTheFirstReceiptAndLeavesTheFileAlone) {
  std::string id = makeUUID();
  store_->intake().acceptManifest(manifestOf(id, 1, 2, false));
  auto first = receive(id, 1);
  // Lets the clock move on. Without the wait, a newly stamped receipt could carry the same
  // receivedAt as the first and pass the equality check below.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fs::path again = incoming(1);
  // The stored file still proves intact, so nothing is placed: the stored file is flushed again
  // and the receipt already in the index is returned. The source name is unlinked only after a
  // copy, which is why this file stays.
  auto second = store_->intake().receiveSegment(segmentOf(1, bytesFor(1)), id, std::nullopt, again);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(fs::exists(again)) << "already stored: the incoming file stays where it was";
  EXPECT_EQ(store_->loadRecord(id).segmentReceipts.at(1), first);
}

TEST_F(IntakeTest, DamagedAudioIsRepairedUnderItsToken) {
  std::string id = complete(4);
  fs::path damaged = folder(id) / segmentFilename(2);
  std::string flipped = bytesFor(2);
  // Flipping one bit keeps the size, so the damage can only be found by hashing the stored file.
  flipped[7] = static_cast<char>(flipped[7] ^ 1);
  writeBytes(damaged, flipped);

  // Index 2 loses its received entry and its segment receipt and gets a new token. Because that
  // changes the record, the recording receipt is withdrawn, the generation goes from 0 to 1 and
  // the repair message is set, all in one save.
  RepairRequest request = store_->intake().verifyStoredSegments(id);
  EXPECT_EQ(request.recordingID, id);
  EXPECT_EQ(request.indices, std::vector<std::int64_t>{2});
  ASSERT_EQ(request.tokens.count("2"), 1u);
  const std::string token = request.tokens.at("2");
  EXPECT_TRUE(parseUUID(token));
  // receiveSegment compares tokens as exact strings, so the letter case of the issued token is
  // part of what the sender must give back.
  EXPECT_EQ(token, toUpperASCII(token));
  auto record = store_->loadRecord(id);
  EXPECT_EQ(statusLine(record), "正在同步");
  EXPECT_EQ(record.processingError, "原录音校验失败，正在等待补传");
  EXPECT_EQ(record.generation, 1);
  EXPECT_FALSE(record.receipt);
  EXPECT_EQ(record.received.count(2), 0u);
  // The result is nullopt and not an error: the received entry is gone, and entries are checked
  // before files are read.
  EXPECT_EQ(store_->intake().confirmRecording(id), std::nullopt);
  // Asking again keeps the same token while the segment is outstanding.
  EXPECT_EQ(store_->intake().verifyStoredSegments(id).tokens.at("2"), token);
  // The second check still reports index 2, since its received entry is missing. It has a token
  // and no segment receipt, so the token is kept, no entry is erased and no receipt is withdrawn.
  // With nothing changed, the record is not saved and the generation stays at 1.
  EXPECT_EQ(store_->loadRecord(id).generation, 1) << "nothing new was damaged";

  // While a token is stored for the index, an absent token, another well-formed UUID and plain
  // garbage all fail the same comparison. The UUID format is checked only for an index without a
  // stored token.
  EXPECT_EQ(integrityCase([&] { receive(id, 2); }), C::invalidReceipt);
  EXPECT_EQ(integrityCase([&] { receive(id, 2, toUpperASCII(makeUUID())); }), C::invalidReceipt);
  EXPECT_EQ(integrityCase([&] { receive(id, 2, "garbage"); }), C::invalidReceipt);
  // The matching token lets the segment back in. The damaged file fails its proof, so the incoming
  // one is renamed over it, and the new receipt carries the token. The token stays in
  // repairTokens, but as the segment has a receipt again, damage found later would be given a new
  // one.
  auto receipt = receive(id, 2, token);
  EXPECT_EQ(receipt.repairToken, token);
  record = store_->loadRecord(id);
  EXPECT_FALSE(record.processingError);
  EXPECT_EQ(files::readFile(damaged), bytesFor(2));
  auto confirmed = store_->intake().confirmRecording(id);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(store_->intake().verifyStoredSegments(id).indices, std::vector<std::int64_t>{});
}

TEST_F(IntakeTest, AQuarantinedIndexIsRebuiltFromTheAudioWhenTheNextManifestArrives) {
  std::string id = complete(3);
  writeBytes(folder(id) / "record.json", "{\"id\":");
  writeBytes(folder(id) / segmentFilename(1), bytesFor(9));  // wrong digest
  // Loading an index cut off in the middle of its JSON does not throw here. It yields a record
  // marked for recovery, and that mark makes the next acceptManifest look at the audio files in
  // the folder.
  EXPECT_EQ(store_->loadRecord(id).indexRecoveryPending, true);

  // With the mark set, rebuildReceived proves each listed file. Segments 0 and 2 match and get
  // entries with new receipts. Segment 1 holds the bytes of index 9, so it gets no entry but a
  // repair token. The mark is cleared before the record is saved.
  auto record = store_->intake().acceptManifest(manifestOf(id, 1, 3, true));
  EXPECT_FALSE(record.indexRecoveryPending);
  EXPECT_EQ(record.received.count(0), 1u);
  EXPECT_EQ(record.received.count(2), 1u);
  EXPECT_EQ(record.received.count(1), 0u);
  ASSERT_TRUE(record.repairTokens);
  ASSERT_EQ(record.repairTokens->count(1), 1u);
  EXPECT_EQ(record.segmentReceipts.at(0).recordingID, id);
  EXPECT_EQ(store_->loadRecord(id), record);
  EXPECT_EQ(store_->intake().confirmRecording(id), std::nullopt);

  receive(id, 1, record.repairTokens->at(1));
  EXPECT_TRUE(store_->intake().confirmRecording(id));
}

// A stored segment file swapped for something that is not a regular file: every operation
// refuses it without following it and without waiting on a pipe.
TEST_F(IntakeTest, AStoredSegmentReplacedByALinkPipeOrFolderIsNeverTrusted) {
  struct Kind {
    const char* name;
    std::function<void(const fs::path&, const fs::path& original)> make;
    // Renaming a regular file over a symbolic link or a pipe replaces that name itself, so a
    // resent segment heals both. Over a folder the rename fails, and intake has to give the
    // incoming file back.
    bool receiveReplacesIt;
  };
  const std::vector<Kind> kinds = {
      {"symbolic link to the right bytes",
       [](const fs::path& p, const fs::path& original) {
         // The link leads to the correct bytes, so a check that followed it would find the right
         // size and digest. Only looking at the name itself, without following it, shows the swap.
         fs::rename(p, original);
         fs::create_symlink(original, p);
       },
       true},
      {"named pipe",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p);
         // Opening a pipe for reading normally waits for a writer, and none exists here. An open
         // without O_NONBLOCK would hang the test instead of failing it.
         ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
       },
       true},
      {"folder",
       [](const fs::path& p, const fs::path&) {
         fs::remove(p);
         fs::create_directories(p / "inner");
       },
       false},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // The recording must not hold a receipt yet: confirmRecording returns a stored receipt without
    // looking at the files, and the expected invalidSegment below would not occur.
    std::string id = complete(3, false);
    fs::path file = folder(id) / segmentFilename(1);
    kind.make(file, tmp_.path() / ("original-" + makeUUID()));

    EXPECT_THROW(fileDigest(file), fs::filesystem_error);
    // The index still lists segment 1 as received, so confirmation gets as far as the files and
    // throws. Once verifyStoredSegments has removed that entry, the same call would return
    // nullopt.
    EXPECT_EQ(integrityCase([&] { store_->intake().confirmRecording(id); }), C::invalidSegment);
    auto request = store_->intake().verifyStoredSegments(id);
    ASSERT_EQ(request.indices, std::vector<std::int64_t>{1});
    fs::path resent = incoming(1);
    if (kind.receiveReplacesIt) {
      receive(id, 1, request.tokens.at("1"));
      EXPECT_EQ(fs::symlink_status(file).type(), fs::file_type::regular);
      EXPECT_TRUE(store_->intake().confirmRecording(id));
    } else {
      // The incoming file has already been renamed to its temporary name when the last rename onto
      // the folder fails. Intake renames it back to its source path and throws the file system's
      // error before the index is saved, so segment 1 stays unreceived.
      EXPECT_THROW(store_->intake().receiveSegment(segmentOf(1, bytesFor(1)), id, request.tokens.at("1"), resent),
                   fs::filesystem_error);
      EXPECT_EQ(files::readFile(resent), bytesFor(1)) << "the incoming file is given back";
      EXPECT_EQ(store_->loadRecord(id).received.count(1), 0u);
    }
    EXPECT_TRUE(leftovers(folder(id)).empty());
  }
}

TEST_F(IntakeTest, AnIncomingFileOnAnotherFileSystemIsCopiedFlushedAndOnlyThenRemoved) {
  struct statfs here{}, shm{};
  if (::statfs(tmp_.path().c_str(), &here) != 0 || ::statfs("/dev/shm", &shm) != 0 || here.f_type == shm.f_type) {
    // In CI the missing precondition is a failure and not a skip, so that the copy path cannot
    // silently go untested there.
    if (const char* ci = std::getenv("CI"); ci && std::string(ci) == "true")
      FAIL() << "needs /dev/shm on another file system than the temporary folder";
    GTEST_SKIP() << "needs /dev/shm on another file system than the temporary folder";
  }
  TemporaryFolder other("/dev/shm");
  // 3 << 20 is 3145728 bytes, more than the 1048576 bytes copied at a time, so the copy loop has
  // to advance its offset and hash across several pieces.
  const std::string bytes = bytesFor(0, 3 << 20);
  fs::path source = other.path() / "segment";
  writeBytes(source, bytes);
  std::string id = makeUUID();
  LocalManifest manifest = manifestOf(id, 1, 1, true);
  manifest.segments[0] = segmentOf(0, bytes);
  store_->intake().acceptManifest(manifest);
  // A rename cannot cross file systems, so intake copies from the open descriptor, hashes what it
  // writes and flushes it. The source name is unlinked after saveRecord, so a failure before that
  // point still leaves the original.
  store_->intake().receiveSegment(manifest.segments[0], id, std::nullopt, source);
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(files::readFile(folder(id) / segmentFilename(0)), bytes);
  EXPECT_TRUE(leftovers(folder(id)).empty());
  EXPECT_TRUE(store_->intake().confirmRecording(id));
}

// Runs `work` in a child process whose files may not grow beyond `limit` bytes, as on a full
// disk; returns the child's exit status (0 when work returned, 1 when it threw).
int inChildWithFileSizeLimit(rlim_t limit, const std::function<void()>& work) {
  // The limit is set in a child because an unprivileged process cannot raise a lowered hard limit
  // again, and it would cap the writes of later tests. The child works on the same folders, so the
  // parent can inspect what it left.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error that intake can handle.
    // Otherwise the signal would end the child before any cleanup ran.
    rlimit rl{limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
    int status = 0;
    // No exception may leave the child, since it would unwind into a second copy of the test
    // runner. Ending through _exit also skips the exit handlers inherited from the parent.
    try {
      work();
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal is reported as 128 plus its number, for instance 137 for signal 9,
  // so a crash cannot be mistaken for the expected status 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(IntakeTest, AFullFileSystemDuringIntakeLeavesNothingBehind) {
  std::string id = makeUUID();
  store_->intake().acceptManifest(manifestOf(id, 1, 1, false));
  receive(id, 0);
  const std::string big = bytesFor(1, 1 << 20);
  LocalSegment segment = segmentOf(1, big);
  LocalManifest grown = manifestOf(id, 2, 2, false);
  grown.segments[1] = segment;
  store_->intake().acceptManifest(grown);
  std::string before = indexBytes(id);

  // The copy from another file system hits the size limit; then the index write does.
  struct statfs here{}, shm{};
  bool otherFileSystem = ::statfs(tmp_.path().c_str(), &here) == 0 && ::statfs("/dev/shm", &shm) == 0 &&
                         here.f_type != shm.f_type;
  if (otherFileSystem) {
    TemporaryFolder other("/dev/shm");
    fs::path source = other.path() / "segment";
    writeBytes(source, big);
    // The limit is 65536 bytes and the segment has 1048576, so the first piece cannot be written
    // in full. The copy's temporary is unlinked on that failure, and the source is untouched
    // because it is removed only after a successful save.
    EXPECT_EQ(inChildWithFileSizeLimit(64 << 10, [&] { store_->intake().receiveSegment(segment, id, std::nullopt, source); }),
              1);
    EXPECT_EQ(files::readFile(source), big);
    EXPECT_EQ(indexBytes(id), before);
    EXPECT_FALSE(fs::exists(folder(id) / segment.filename));
    EXPECT_TRUE(leftovers(folder(id)).empty());
  }
  fs::path same = incoming(1, big);
  // On the same file system the segment is renamed and no audio is written, so the limit first
  // matters when the index is saved. It is half the current index's size, too little for the new
  // one. The segment then lies under its final name while the old index does not mention it.
  EXPECT_EQ(inChildWithFileSizeLimit(before.size() / 2,
                                     [&] { store_->intake().receiveSegment(segment, id, std::nullopt, same); }),
            1);
  EXPECT_EQ(indexBytes(id), before);
  EXPECT_TRUE(leftovers(folder(id)).empty());
  // The moved file is intact in the folder; receiving again indexes it without moving anything.
  fs::path again = incoming(1, big);
  store_->intake().receiveSegment(segment, id, std::nullopt, again);
  EXPECT_EQ(store_->loadRecord(id).received.count(1), 1u);
}

TEST_F(IntakeTest, AFullSmallFileSystemDuringIntakeLeavesNothingBehind) {
  TemporaryFolder mountPoint;
  if (::geteuid() != 0 || ::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a small tmpfs is not allowed here";
  // Locals are destroyed in reverse order: the store first, then this unmount, then the folder
  // that served as mount point. MNT_DETACH lets the unmount succeed even while something on it is
  // still open.
  struct Unmount {
    fs::path p;
    ~Unmount() { ::umount2(p.c_str(), MNT_DETACH); }
  } unmount{mountPoint.path()};
  LocalPhoneStore store(mountPoint.path() / "library");
  std::string id = makeUUID();
  // 2 << 20 is 2097152 bytes against a file system of 1 MiB. The source lies outside the new
  // mount, so the rename fails and the copy runs until the space is used up.
  const std::string big = bytesFor(0, 2 << 20);
  LocalManifest manifest = manifestOf(id, 1, 1, true);
  manifest.segments[0] = segmentOf(0, big);
  store.intake().acceptManifest(manifest);
  std::string before = files::readFile(store.recordDirectory(id) / "record.json");
  fs::path source = incoming(0, big);
  try {
    store.intake().receiveSegment(manifest.segments[0], id, std::nullopt, source);
    ADD_FAILURE() << "a 2 MB segment fit into 1 MB";
  } catch (const fs::filesystem_error& e) {
    // The error number must arrive unchanged: a full disk is a different matter from a damaged
    // segment, which would be reported as invalidSegment.
    EXPECT_EQ(e.code().value(), ENOSPC);
  }
  EXPECT_EQ(files::readFile(source), big);
  EXPECT_EQ(files::readFile(store.recordDirectory(id) / "record.json"), before);
  EXPECT_TRUE(leftovers(store.recordDirectory(id)).empty());
  EXPECT_FALSE(fs::exists(store.recordDirectory(id) / segmentFilename(0)));
}

TEST_F(IntakeTest, VerifyingAReleasedRecordingChangesNothing) {
  std::string id = complete(2);
  store_->localCopy().releaseLocalAudio(id);
  std::string before = indexBytes(id);
  // A released recording returns an empty request before any file is looked at. Without that early
  // return, audio that is not there would count as damage, bring repair tokens and withdraw the
  // recording receipt.
  RepairRequest request = store_->intake().verifyStoredSegments(id);
  EXPECT_TRUE(request.indices.empty());
  EXPECT_TRUE(request.tokens.empty());
  EXPECT_EQ(indexBytes(id), before);
}

nlink_t linksOf(const fs::path& item) {
  struct stat st{};
  // lstat counts the links of the name itself, so a symbolic link in the library would not be
  // hidden behind its target.
  EXPECT_EQ(::lstat(item.c_str(), &st), 0) << item;
  return st.st_nlink;
}

// A path swapped to other bytes after hashing never gets its bytes stored under the receipt,
// whether intake hashed the file itself or was handed a descriptor and its digest.
TEST_F(IntakeTest, AFileSwappedAfterHashingIsNeverStored) {
  std::string id = makeUUID();
  store_->intake().acceptManifest(manifestOf(id, 1, 2, false));
  std::string forged = bytesFor(0);
  forged[10] = static_cast<char>(forged[10] ^ 1);

  // Swapped after hashing (beyond the manifest's two segments, which is not finalized): what is
  // stored is a copy of the hashed bytes, and the other file stays where it was put.
  std::string forged4 = bytesFor(4);
  forged4[10] = static_cast<char>(forged4[10] ^ 1);
  fs::path file = incoming(4);
  fs::path other = tmp_.path() / "forged";
  writeBytes(other, forged4);
  // The gate runs after the digest was checked. Renaming over the hashed name leaves the hashed
  // inode reachable through intake's descriptor alone and changes its identity, so intake copies
  // from the descriptor. At the end the source path names another inode, so it is not unlinked.
  store_->intake().setIntakeGate([&](const fs::path& hashed) { fs::rename(other, hashed); });
  store_->intake().receiveSegment(segmentOf(4, bytesFor(4)), id, std::nullopt, file);
  store_->intake().setIntakeGate({});
  EXPECT_EQ(files::readFile(file), forged4);
  EXPECT_EQ(files::readFile(folder(id) / segmentFilename(4)), bytesFor(4));
  EXPECT_FALSE(fs::exists(folder(id) / segmentFilename(0)));
  EXPECT_TRUE(leftovers(folder(id)).empty());

  // Written in place after hashing: no receipt for bytes that are not stored. Only touched: the
  // bytes the descriptor reads still hash as the segment, and those are stored. (Segments beyond
  // the manifest's two, which is not finalized.)
  auto later = [](int fd, const fs::path& file) {
    // A later time than the file's creation, however coarse the file system's clock.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
    // Sets the modification time to one second after the epoch and leaves the access time alone.
    // Intake compares identities for equality, so a change in either direction counts.
    if (fd >= 0 ? ::futimens(fd, times) : ::utimensat(AT_FDCWD, file.c_str(), times, 0)) ADD_FAILURE() << errno;
  };
  struct InPlace {
    const char* name;
    std::int64_t index;
    bool rewrite;
  };
  for (const auto& row : {InPlace{"bytes rewritten", 2, true}, InPlace{"times touched", 3, false}}) {
    SCOPED_TRACE(row.name);
    fs::path source = incoming(row.index);
    std::string changed = bytesFor(row.index);
    changed[10] = static_cast<char>(changed[10] ^ 1);
    store_->intake().setIntakeGate([&](const fs::path& hashed) {
      files::UniqueFd fd = files::openFile(hashed, O_WRONLY);
      // One byte at offset 10 is overwritten in the same inode, so name, inode and size all still
      // match. The changed identity sends the file to the copy path, where the digest of the
      // copied bytes decides.
      if (row.rewrite && ::pwrite(fd.get(), changed.data() + 10, 1, 10) != 1) ADD_FAILURE() << errno;
      later(fd.get(), hashed);
    });
    const std::string indexBefore = indexBytes(id);
    const LocalSegment segment = segmentOf(row.index, bytesFor(row.index));
    if (!row.rewrite) {
      // The touched file is copied as well, since its identity moved, but the copy hashes as the
      // segment and is stored.
      store_->intake().receiveSegment(segment, id, std::nullopt, source);
      EXPECT_EQ(files::readFile(folder(id) / segmentFilename(row.index)), bytesFor(row.index));
    } else {
      EXPECT_EQ(integrityCase([&] { store_->intake().receiveSegment(segment, id, std::nullopt, source); }), C::invalidSegment);
      EXPECT_EQ(files::readFile(source), changed) << "the changed file stays where it was";
      EXPECT_EQ(indexBytes(id), indexBefore);
      EXPECT_FALSE(fs::exists(folder(id) / segmentFilename(row.index)));
    }
    store_->intake().setIntakeGate({});
    EXPECT_TRUE(leftovers(folder(id)).empty());
  }

  // Swapped before intake looked at it: the hashed file has no name left, so it is copied from
  // the descriptor, and the bytes stored are the bytes hashed. The other file stays.
  fs::path handed = incoming(0);
  // No hashedAs is given, so no identity is compared. After the rename below, the descriptor's
  // inode has 0 links and not 1, and that is what makes intake copy it.
  IncomingSegmentFile opened{files::openRegularFile(handed), handed, sha256Hex(bytesFor(0))};
  writeBytes(other, forged);
  fs::rename(other, handed);
  store_->intake().receiveSegment(segmentOf(0, bytesFor(0)), id, std::nullopt, std::move(opened));
  EXPECT_EQ(files::readFile(folder(id) / segmentFilename(0)), bytesFor(0));
  EXPECT_EQ(files::readFile(handed), forged);
  EXPECT_TRUE(leftovers(folder(id)).empty());

  // Unswapped, the handed descriptor is stored as it is, without reading it again.
  fs::path good = incoming(1);
  store_->intake().receiveSegment(segmentOf(1, bytesFor(1)), id, std::nullopt,
                         IncomingSegmentFile{files::openRegularFile(good), good, sha256Hex(bytesFor(1))});
  EXPECT_FALSE(fs::exists(good));
  EXPECT_EQ(files::readFile(folder(id) / segmentFilename(1)), bytesFor(1));
  // A digest that is not the segment's is refused before anything moves.
  std::string other2 = makeUUID();
  store_->intake().acceptManifest(manifestOf(other2, 1, 1, false));
  fs::path wrong = incoming(0);
  EXPECT_EQ(integrityCase([&] {
              // The file holds the right bytes and only the digest handed in is wrong. The refusal
              // shows that intake compares the given digest with the segment's and does not
              // compute its own for an opened file.
              store_->intake().receiveSegment(segmentOf(0, bytesFor(0)), other2, std::nullopt,
                                     IncomingSegmentFile{files::openRegularFile(wrong), wrong, sha256Hex(forged)});
            }),
            C::invalidSegment);
  EXPECT_TRUE(fs::exists(wrong));
}

// Every recording intake takes in has an index file that every reader reads.
TEST_F(IntakeTest, ARecordingBeyondTheLibrarysLimitsIsNeverStored) {
  // An exception of another type is not caught here and fails the test, so being refused for a
  // different reason does not count as passing.
  auto tooLarge = [](auto f) {
    try {
      f();
      ADD_FAILURE() << "accepted";
    } catch (const LocalStoreError& e) {
      EXPECT_EQ(e.errorCase(), LocalStoreError::Case::recordingTooLarge);
    }
  };
  // The widest values each field can hold, and as many capture spans as the manifest limit allows.
  auto widest = [](std::int64_t count, std::uintmax_t manifestBytes) {
    LocalManifest m = manifestOf(makeUUID(), 1, count, true);
    for (auto& segment : m.segments) {
      segment.byteCount = 134217728;
      segment.durationSeconds = 300.123456789;
    }
    m.durationSeconds = 300.123456789 * static_cast<double>(count);
    m.timeZoneIdentifier = "America/Argentina/ComodRivadavia";
    m.captureSpans.emplace();
    const LocalCaptureSpan span{0.123456789, 1.123456789, "2026-03-01T08:00:00.000Z", "America/Argentina/ComodRivadavia"};
    std::size_t size = writeJson(m.toJson(), kCompactJson).size();
    const std::size_t perSpan = writeJson(span.toJson(), kCompactJson).size() + 1;
    // The size is added up span by span, with one byte for the separating comma, instead of
    // writing the growing JSON again each time. With 250 bytes left and 100 per span, two spans
    // are added and 50 bytes remain.
    while (size + perSpan <= manifestBytes) {
      m.captureSpans->push_back(span);
      size += perSpan;
    }
    return m;
  };

  const std::string id = makeUUID();
  LocalManifest tooMany = manifestOf(id, 1, kMaxSegmentCount + 1, true);
  tooLarge([&] { store_->intake().acceptManifest(tooMany); });
  // The loop stops less than one span short of its target, and a span takes well under 1000 bytes,
  // so this manifest ends above kMaxManifestBytes. The size is checked before validate, so the
  // repeated spans play no part in the refusal.
  LocalManifest tooLong = widest(2, kMaxManifestBytes + 1000);
  tooLong.id = id;
  tooLarge([&] { store_->intake().acceptManifest(tooLong); });
  fs::path beyond = incoming(kMaxSegmentCount);
  // Indices start at 0, so kMaxSegmentCount is the first one out of range. It is refused before
  // the record is loaded, which is why no folder appears.
  tooLarge([&] { store_->intake().receiveSegment(segmentOf(kMaxSegmentCount, bytesFor(kMaxSegmentCount)), id, std::nullopt, beyond); });
  EXPECT_FALSE(fs::exists(folder(id))) << "nothing stored";
  EXPECT_TRUE(fs::exists(beyond));

  // At the limits, with every segment received, receipted and under repair, the index still fits.
  LocalPhoneRecording record;
  record.manifest = widest(kMaxSegmentCount, kMaxManifestBytes);
  checkRecordingSize(*record.manifest);
  record.id = record.manifest->id;
  record.customTitle = std::string(120 * 4, 'x');
  record.processingError = "原录音校验失败，正在等待补传";
  record.repairTokens.emplace();
  record.receipt = LocalRecordingReceipt{record.id, std::string(64, 'a'), "2026-03-01T08:00:00.000Z"};
  // Besides the manifest's own entry, the index holds a received entry, a token and a receipt for
  // each segment. Raising kMaxSegmentCount or kMaxManifestBytes therefore needs this size check to
  // hold against kMaxIndexFileBytes.
  for (const auto& segment : record.manifest->segments) {
    record.received[segment.index] = segment;
    (*record.repairTokens)[segment.index] = toUpperASCII(makeUUID());
    record.segmentReceipts[segment.index] = {record.id, segment.index, segment.sha256, segment.byteCount,
                                             "2026-03-01T08:00:00.000Z", (*record.repairTokens)[segment.index]};
  }
  record.updatedAt = "2026-03-01T08:00:00.000Z";
  EXPECT_LT(writeJson(record.toJson(), kCompactJson).size(), kMaxIndexFileBytes);
}

// Whatever the source's mode and links, the stored copy is the library's alone.
TEST_F(IntakeTest, StoredFilesArePrivateWithOneLink) {
  struct Row {
    const char* name;
    mode_t mode;
    bool extraLink;
  };
  const Row rows[] = {{"plain", 0644, false}, {"writable by everyone", 0666, false}, {"linked elsewhere", 0644, true}};
  std::int64_t index = 0;
  std::string id = makeUUID();
  store_->intake().acceptManifest(manifestOf(id, 1, 3, false));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path file = incoming(index);
    ASSERT_EQ(::chmod(file.c_str(), row.mode), 0);
    fs::path link = tmp_.path() / ("link-" + std::to_string(index));
    // The second name raises the link count to 2, so intake copies the file instead of moving it.
    // A moved inode would stay writable through this other name after its receipt was issued.
    if (row.extraLink) fs::create_hard_link(file, link);
    store_->intake().receiveSegment(segmentOf(index, bytesFor(index)), id, std::nullopt, file);
    fs::path stored = folder(id) / segmentFilename(index);
    // Both ways of placing a file lead to this mode: a moved file is changed through its
    // descriptor before the final rename, and a copy is created with it.
    EXPECT_EQ(modeOf(stored), 0600u);
    EXPECT_EQ(linksOf(stored), 1u);
    EXPECT_FALSE(fs::exists(file));
    if (row.extraLink) {
      writeBytes(link, "changed outside");
      EXPECT_EQ(files::readFile(stored), bytesFor(index)) << "a copy, not the shared inode";
    }
    ++index;
  }
  EXPECT_EQ(modeOf(store_->root()), 0700u);
  EXPECT_EQ(modeOf(store_->root() / "deletions"), 0700u);
  EXPECT_EQ(modeOf(folder(id)), 0700u);
  EXPECT_EQ(modeOf(folder(id) / "record.json"), 0600u);
  store_->writeTombstone(makeUUID(), {}, false);
  for (const auto& name : files::listFolderNames(store_->root() / "deletions"))
    EXPECT_EQ(modeOf(store_->root() / "deletions" / name), 0600u);
}

// Intake calls out (the test gate, the stored-file observer, the digester) with the store's lock
// free: another thread can load and list meanwhile. Were the lock held there, these would hang.
TEST_F(IntakeTest, TheStoreAnswersOtherThreadsWhileIntakeCallsOut) {
  std::string id = makeUUID();
  store_->intake().acceptManifest(manifestOf(id, 1, 1, true));
  int answered = 0;
  auto readFromAnotherThread = [&] {
    // The callback waits for this thread. If intake held the store's lock while calling out, the
    // reader would block on the lock and intake on the reader.
    std::thread reader([&] {
      store_->loadRecord(id);
      store_->listing().listRecordings();
      store_->isDeleted(id);
    });
    reader.join();
    ++answered;
  };
  store_->intake().setIntakeGate([&](const fs::path&) { readFromAnotherThread(); });
  store_->intake().setStoredSegmentObserver(
      [&](const fs::path&, const files::FileIdentity&, const std::string&) { readFromAnotherThread(); });
  // Once set, the digester replaces direct hashing in confirmRecording and verifyStoredSegments.
  // receiveSegment does not use it, so taking the segment in adds no call here.
  store_->setSegmentDigester([&](const fs::path& file) {
    readFromAnotherThread();
    return fileDigest(file);
  });
  receive(id, 0);
  EXPECT_TRUE(store_->intake().confirmRecording(id));
  EXPECT_TRUE(store_->intake().verifyStoredSegments(id).indices.empty());
  // With one segment, each of the four places calls out once. The observer counts because the file
  // was newly placed; a segment already stored would not be announced.
  EXPECT_EQ(answered, 4) << "gate, observer, and the digester in confirmation and in the re-check";
}

}  // namespace
}  // namespace sonvella
