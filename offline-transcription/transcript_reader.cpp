/*
 * Serves a job's transcript page by page without keeping state between calls. Each call reads the
 * checkpoints of the finished files again, joins their segments in file order and cuts one slice
 * out of that list. A cursor carries the slice's end and the digest of the checkpoints, so an
 * offset is applied only to the list it was made for.
 */
#include "offline-transcription/transcript_reader.h"

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/digest.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"
#include "offline-transcription/transcription_coordinator.h"

namespace sonvella {

namespace {

constexpr const char* kStaleCursor = "转写结果已更新，请从第一页重新读取";

std::int64_t cursorOffset(const std::string& text, const BridgeTranscriptionJob& job, const std::string& digest,
                          size_t count) {
  // Text that is not a transcript cursor at all is not a sign that the transcript changed.
  BridgeTranscriptCursor cursor;
  try {
    auto bytes = base64Decode(text);
    if (!bytes || bytes->empty()) throw BridgeError::invalidArgument(kUnreadableCursor);
    cursor = decodeValue<BridgeTranscriptCursor>(parseJson(*bytes));
  } catch (const std::exception&) {
    throw BridgeError::invalidArgument(kUnreadableCursor);
  }
  // An offset equal to `count` is accepted and gives an empty page; one past it is refused as
  // stale.
  if (cursor.version != 1 || cursor.jobID != job.id || cursor.checkpoint != digest || cursor.offset < 0 ||
      cursor.offset > static_cast<std::int64_t>(count))
    throw BridgeError::invalidArgument(kStaleCursor);
  return cursor.offset;
}

}  // namespace

BridgeTranscriptPage TranscriptReader::page(std::string_view jobID, const std::optional<std::string>& cursor,
                                            long long limit) const {
  BridgeTranscriptionJob job = jobs_.loadJob(jobID);
  if (limit < 1 || limit > 200) throw BridgeError::invalidArgument("limit must be 1...200");

  auto folder = jobs_.jobFolder(job.id);
  std::vector<BridgeTranscriptSegment> all;
  for (auto index : job.completedIndices) {  // ascending
    auto checkpoint = readCheckpoint(folder, index);
    if (checkpoint.jobID != job.id || checkpoint.sourceIndex != index) throw BridgeError(BridgeError::Case::invalidAudio);
    for (auto& segment : checkpoint.segments) all.push_back(std::move(segment));
  }

  std::string digest = checkpointDigest(job);
  std::int64_t offset = cursor ? cursorOffset(*cursor, job, digest, all.size()) : 0;
  std::int64_t count = static_cast<std::int64_t>(all.size());
  // Both terms are bounded by now, `offset` by `count` and `limit` by 200.
  std::int64_t end = std::min<std::int64_t>(offset + limit, count);
  // A page also ends before its segments pass the text budget, so long speech stays within what
  // an agent client takes in one answer; the cursor carries on from there.
  size_t bytes = 0;
  for (std::int64_t i = offset; i < end; ++i) {
    bytes += writeJson(all[static_cast<size_t>(i)].toJson(), kCompactJson).size() + 1;
    // Lowering `end` also ends the loop. Segments of 15000 bytes add up to 15001, 30002 and 45003,
    // so the third is left for the next page; `i > offset` keeps an oversized first one, or the
    // cursor would never advance.
    if (bytes > kTranscriptPageTextBudget && i > offset) end = i;
  }

  BridgeTranscriptPage page;
  page.jobID = job.id;
  page.recordingID = job.recordingID;
  page.segments.assign(all.begin() + offset, all.begin() + end);
  if (end < count) page.nextCursor = BridgeTranscriptCursor{1, end, job.id, digest}.encode();

  jobs_.service().authorizeRecording(job.recordingID);
  // The last page of an unfinished job has no cursor either, so the job must be finished too.
  page.complete = !page.nextCursor && job.isFinished();
  page.transcriptionStatus = job.status;
  page.coveredSeconds = job.coveredSeconds;
  page.totalSeconds = job.durationSeconds;
  page.machineGenerated = true;
  return page;
}

}  // namespace sonvella
