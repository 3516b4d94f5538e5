/*
 * Exercises transcript paging through the coordinator, on jobs whose segments come from a scripted
 * transcriber instead of a speech engine. Each test makes a recording, runs the worker over some
 * or all of its files, then reads pages and compares sizes, cursors and status. Segment counts per
 * file are chosen so that page boundaries can be worked out by hand. Refusals are compared as code
 * and text together, which fixes the exact wording a client receives.
 */
#include <gtest/gtest.h>

#include "foundation/json_writer.h"
#include "offline-transcription/transcript_reader.h"
#include "tests/support/job_test_fixture.h"

namespace sonvella::testing {
namespace {

using Status = BridgeJobStatus;

class TranscriptTest : public JobFixture {
 protected:
  // Gives "code:text" of the BridgeError thrown, or "no error" when the call returns, so a missing
  // refusal shows up as a failed comparison. Other exceptions pass through and fail the test.
  std::string invalidDetail(const std::function<void()>& call) {
    try {
      call();
      return "no error";
    } catch (const BridgeError& e) {
      return e.code() + std::string(":") + e.text();
    }
  }
  // Transcribes files 0 to `count` - 1 of a job, each with `perFile` segments.
  BridgeTranscriptionJob transcribe(const TranscriptionRecording& recording, int perFile, int stopBefore = -1) {
    auto job = makeJob(recording);
    ScriptedTranscriber transcriber;
    transcriber.script = [&](const BridgeAudioFile& file, auto&) {
      // Throwing here leaves the files before `stopBefore` finished and the job failed; the
      // default -1 matches no file index.
      if (file.index == stopBefore) throw BridgeError(BridgeError::Case::modelNotReady);
      return ScriptedTranscriber::evenSegments(file, perFile);
    };
    runWorker(job.id, transcriber);
    return coordinator->loadJob(job.id);
  }
};

TEST_F(TranscriptTest, PagesThroughAFinishedJob) {
  // Five files of 50 segments make 250, which a limit of 100 splits into 100, 100 and 50; five
  // times 60 seconds gives the 300 covered.
  auto job = transcribe(addRecording(5, 60), 50);
  ASSERT_EQ(job.status, Status::complete);
  std::vector<size_t> sizes;
  std::vector<BridgeTranscriptSegment> all;
  std::optional<std::string> cursor;
  BridgeTranscriptPage page;
  do {
    page = coordinator->readTranscript(job.id, cursor, 100);
    sizes.push_back(page.segments.size());
    all.insert(all.end(), page.segments.begin(), page.segments.end());
    // Holds on every page only because this job is finished; a partial job ends without a cursor
    // and is still not complete.
    EXPECT_EQ(page.complete, !page.nextCursor);
    cursor = page.nextCursor;
  } while (cursor);
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(page.transcriptionStatus, Status::complete);
  EXPECT_DOUBLE_EQ(page.coveredSeconds, 300);
  EXPECT_DOUBLE_EQ(page.totalSeconds, 300);
  EXPECT_TRUE(page.machineGenerated);
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].startSeconds, all[i].startSeconds);

  // Exactly one page when the limit equals the count.
  auto single = coordinator->readTranscript(job.id, std::nullopt, 200);
  // 200 of the 250 segments fit, so a cursor must remain. The next job has exactly 2 x 100, where
  // a cursor would lead to a needless empty page.
  EXPECT_EQ(single.segments.size(), 200u);
  EXPECT_TRUE(single.nextCursor);
  auto whole = transcribe(addRecording(2, 60), 100);
  auto exact = coordinator->readTranscript(whole.id, std::nullopt, 200);
  EXPECT_EQ(exact.segments.size(), 200u);
  EXPECT_FALSE(exact.nextCursor);
  EXPECT_TRUE(exact.complete);

  // A hand-made cursor at the end of the list yields an empty last page.
  std::string atEnd = BridgeTranscriptCursor{1, 250, job.id, checkpointDigest(job)}.encode();
  auto last = coordinator->readTranscript(job.id, atEnd, 100);
  EXPECT_TRUE(last.segments.empty());
  EXPECT_TRUE(last.complete);
}

TEST_F(TranscriptTest, PartialJobsNeverReportComplete) {
  auto recording = addRecording(4, 60);
  // Stops at file 2, so files 0 and 1 give 2 x 3 = 6 segments and 120 covered seconds.
  auto failed = transcribe(recording, 3, 2);
  ASSERT_EQ(failed.status, Status::failed);
  auto page = coordinator->readTranscript(failed.id, std::nullopt, 100);
  EXPECT_EQ(page.segments.size(), 6u);
  EXPECT_FALSE(page.nextCursor);
  EXPECT_FALSE(page.complete);
  EXPECT_EQ(page.transcriptionStatus, Status::failed);
  EXPECT_DOUBLE_EQ(page.coveredSeconds, 120);

  // A job no worker has run yet reads as an empty page, not as an error, and must not pass for a
  // finished transcript without speech.
  auto fresh = makeJob(addRecording(2, 60));
  auto empty = coordinator->readTranscript(fresh.id, std::nullopt, 100);
  EXPECT_TRUE(empty.segments.empty());
  EXPECT_FALSE(empty.complete);
  EXPECT_FALSE(empty.nextCursor);
  EXPECT_EQ(empty.coveredSeconds, 0);
}

// Long sentences end a page before the limit; every segment still arrives once, in order.
TEST_F(TranscriptTest, PagesStayWithinTheTextBudget) {
  auto job = makeJob(addRecording(2, 60));
  ScriptedTranscriber transcriber;
  transcriber.script = [&](const BridgeAudioFile& file, auto&) {
    auto segments = ScriptedTranscriber::evenSegments(file, 60);
    // 120 segments of over 600 bytes make more than 72000 bytes, so the budget of 32768 forces at
    // least three pages. The limit of 200 exceeds the segment count, which leaves the budget as
    // the only thing that can end a page early.
    for (auto& segment : segments) segment.text += std::string(600, 'x');
    return segments;
  };
  runWorker(job.id, transcriber);
  std::vector<BridgeTranscriptSegment> all;
  std::optional<std::string> cursor;
  do {
    auto page = coordinator->readTranscript(job.id, cursor, 200);
    size_t bytes = 0;
    // Counts as the reader does: compact JSON plus one byte for each segment.
    for (const auto& segment : page.segments) bytes += writeJson(segment.toJson(), kCompactJson).size() + 1;
    EXPECT_LE(bytes, kTranscriptPageTextBudget);
    EXPECT_LT(page.segments.size(), 120u);
    all.insert(all.end(), page.segments.begin(), page.segments.end());
    cursor = page.nextCursor;
  } while (cursor);
  ASSERT_EQ(all.size(), 120u);
  // Strictly rising starts, together with the count of 120, rule out a segment repeated or skipped
  // at a page boundary.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].startSeconds, all[i].startSeconds);
}

TEST_F(TranscriptTest, CursorIsRefusedOnceAnotherFileFinishes) {
  auto recording = addRecording(4, 60);
  auto partial = transcribe(recording, 3, 2);  // files 0 and 1 done
  // Six segments exist, so a limit of 4 leaves a cursor at offset 4 and two segments behind it.
  auto first = coordinator->readTranscript(partial.id, std::nullopt, 4);
  ASSERT_TRUE(first.nextCursor);
  EXPECT_EQ(coordinator->readTranscript(partial.id, first.nextCursor, 4).segments.size(), 2u);

  // Resume: the remaining files finish and the old cursor no longer fits.
  ScriptedTranscriber transcriber;
  // Finishing files 2 and 3 changes the checkpoint digest. The old offset would still lie within
  // the longer list, so the digest is what refuses it.
  ASSERT_EQ(runWorker(partial.id, transcriber), "");
  EXPECT_EQ(invalidDetail([&] { coordinator->readTranscript(partial.id, first.nextCursor, 4); }),
            "invalid_argument:转写结果已更新，请从第一页重新读取");
}

TEST_F(TranscriptTest, RefusesBadLimitsCursorsAndCheckpoints) {
  auto job = transcribe(addRecording(2, 60), 3);
  auto other = transcribe(addRecording(2, 60), 3);
  const std::string stale = "invalid_argument:转写结果已更新，请从第一页重新读取";
  // 0 and 201 are the nearest values outside the accepted range.
  EXPECT_EQ(invalidDetail([&] { coordinator->readTranscript(job.id, std::nullopt, 0); }),
            "invalid_argument:limit must be 1...200");
  EXPECT_EQ(invalidDetail([&] { coordinator->readTranscript(job.id, std::nullopt, 201); }),
            "invalid_argument:limit must be 1...200");
  std::string digest = checkpointDigest(job);
  // Text that cannot be read as a cursor gets its own message, not the stale one. The last case is
  // valid base64 and valid JSON, but an array instead of a cursor object.
  for (const std::string& cursor : {std::string(""), std::string("not base64!"), base64Encode("[1]")}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(invalidDetail([&] { coordinator->readTranscript(job.id, cursor, 2); }),
              "invalid_argument:无法识别的分页游标，请去掉 cursor 从第一页读取");
  }
  // Each cursor decodes properly and is wrong in one field: version, job, digest, then offset. The
  // job has 2 x 3 = 6 segments, so 7 is the first offset past the accepted end.
  for (const std::string& cursor : {BridgeTranscriptCursor{2, 0, job.id, digest}.encode(),
                                    BridgeTranscriptCursor{1, 0, other.id, digest}.encode(),
                                    BridgeTranscriptCursor{1, 0, job.id, checkpointDigest(other) + "0"}.encode(),
                                    BridgeTranscriptCursor{1, 7, job.id, digest}.encode(),
                                    BridgeTranscriptCursor{1, -1, job.id, digest}.encode()}) {
    SCOPED_TRACE(cursor);
    EXPECT_EQ(invalidDetail([&] { coordinator->readTranscript(job.id, cursor, 2); }), stale);
  }

  // A finished file whose checkpoint is another job's, or missing, is not finished: the page
  // leaves it out and never claims a complete transcript.
  auto foreign = readBoundedJSON<BridgeTranscriptCheckpoint>(checkpointPath(other, 1), kJobFileByteLimit);
  writePrivateFileAtomically(writeJson(foreign.toJson(), kStateFileJson), checkpointPath(job, 1));
  // The first round reads with the foreign checkpoint in place; the removal at its end makes the
  // second round read with none. Both must report the job as paused and leave out file 1.
  for (int round = 0; round < 2; ++round) {
    BridgeTranscriptPage page = coordinator->readTranscript(job.id, std::nullopt, 200);
    EXPECT_FALSE(page.complete);
    EXPECT_EQ(page.transcriptionStatus, BridgeJobStatus::paused);
    for (const auto& segment : page.segments) EXPECT_NE(segment.sourceIndex, 1);
    std::filesystem::remove(checkpointPath(job, 1));
  }
}

TEST_F(TranscriptTest, NarrowedGrantRefusesReading) {
  auto recording = addRecording(2, 60);
  auto job = transcribe(recording, 3);
  // The new grant names only a freshly made ID, so this job's recording falls outside it. The
  // finished job stays on disk, which shows that access is decided at reading time and not when
  // the job was made.
  AgentAccessController(configuration.stateRoot).grant("tester", false, {makeUUID()});
  EXPECT_EQ(invalidDetail([&] { coordinator->readTranscript(job.id, std::nullopt, 2); }), "not_authorized:");
}

}  // namespace
}  // namespace sonvella::testing
