#include "agent-bridge/service.h"

#include "agent-bridge/bridge_error.h"
#include "agent-bridge/bridge_files.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/json_writer.h"

#include <algorithm>

namespace sonvella {

BridgeGrant BridgeService::authorizeRecording(std::optional<std::string_view> recordingID) const {
  BridgeGrant grant = access_.authorize(clientID_, credentialURL_);
  // Without an ID only the client is proven; list relies on this and applies the scope itself
  // through the summaries.
  if (!recordingID) return grant;
  std::string id = normalizeRecordingOrJobID(*recordingID);
  // The scope is tested before the tombstone, so a client learns nothing about the deletion of a
  // recording it was not granted: it gets notAuthorized either way.
  if (!grant.scope.allows(id)) throw BridgeError(BridgeError::Case::notAuthorized);
  auto tombstone = containedFileURL("deletions/" + id + ".json", configuration_.libraryRoot, false);
  if (files::existsNoFollow(tombstone)) throw BridgeError(BridgeError::Case::missingRecording);
  return grant;
}

}  // namespace sonvella

namespace sonvella {

namespace {

constexpr const char* kStaleCursor = "录音列表已变化，请从第一页重新读取";

// The shape "^\d{4}-\d{2}-\d{2}$" in ASCII digits; whether the date exists is not checked here.
bool hasDayShape(const std::string& day) {
  if (day.size() != 10) return false;
  for (size_t i = 0; i < day.size(); ++i) {
    // In "2025-03-09" the dashes sit at indices 4 and 7, and the other eight places must be
    // digits. "2025-02-31" passes too.
    bool dash = i == 4 || i == 7;
    if (dash ? day[i] != '-' : (day[i] < '0' || day[i] > '9')) return false;
  }
  return true;
}

// A cursor that is not one of ours at all is told apart from one whose list has changed, so an
// agent is not sent back to the first page believing the recordings moved.
std::int64_t cursorOffset(const std::string& text, const std::string& snapshot, size_t count) {
  BridgeListCursor cursor;
  try {
    auto bytes = base64Decode(text);
    if (!bytes || bytes->empty()) throw BridgeError::invalidArgument(kUnreadableCursor);
    cursor = BridgeListCursor::fromJson(parseJson(*bytes));
  } catch (const std::exception&) {
    throw BridgeError::invalidArgument(kUnreadableCursor);
  }
  // The snapshot differs as soon as the filtered list does, for instance after a new recording or
  // with another day. The offset comes from the caller's text, so it is bounded before list uses
  // it for iterator arithmetic; an offset equal to count is allowed and gives an empty page.
  if (cursor.version != 1 || cursor.snapshot != snapshot || cursor.offset < 0 ||
      static_cast<std::uint64_t>(cursor.offset) > count)
    throw BridgeError::invalidArgument(kStaleCursor);
  return cursor.offset;
}

// The digest of the kept list as one compact JSON array, fed one summary at a time: the whole
// array never exists as JSON or text, which over a large library was most of the memory.
std::string snapshotOf(const std::vector<BridgeRecordingSummary>& kept) {
  Sha256 digest;
  std::string piece = "[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) piece += ',';
    piece += writeJson(kept[i].toJson(), kCompactJson);
    digest.update(piece.data(), piece.size());
    piece.clear();
  }
  piece += ']';
  digest.update(piece.data(), piece.size());
  return digest.finishHex();
}

}  // namespace

BridgeRecordingPage BridgeService::list(const std::optional<std::string>& day, long long limit,
                                        const std::optional<std::string>& cursor) const {
  BridgeGrant grant = authorizeRecording();
  if (limit < 1 || limit > 100) throw BridgeError::invalidArgument("limit must be 1...100");
  if (day && !hasDayShape(*day)) throw BridgeError::invalidArgument("date must be YYYY-MM-DD");

  // Filtered in place, so the library's summaries are held once.
  std::vector<BridgeRecordingSummary> kept = library_.summaries(grant.scope);
  if (day)
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const BridgeRecordingSummary& summary) {
                                return summary.timeMappingComplete &&
                                       std::find(summary.recordedDays.begin(), summary.recordedDays.end(), *day) ==
                                           summary.recordedDays.end();
                              }),
               kept.end());
  std::string snapshot = snapshotOf(kept);

  std::int64_t offset = cursor ? cursorOffset(*cursor, snapshot, kept.size()) : 0;
  std::int64_t count = static_cast<std::int64_t>(kept.size());
  std::int64_t end = offset + limit;
  BridgeRecordingPage page;
  page.recordings.assign(kept.begin() + offset, kept.begin() + std::min(end, count));
  if (end < count) page.nextCursor = BridgeListCursor{1, end, snapshot}.encode();
  page.complete = !page.nextCursor;
  if (day)
    page.dayComplete = !kept.empty() && std::all_of(kept.begin(), kept.end(), [](const BridgeRecordingSummary& s) {
                         return s.complete && s.timeMappingComplete;
                       });
  return page;
}

BridgeRecording BridgeService::get(std::string_view recordingID, const std::optional<std::string>& day) const {
  authorizeRecording(recordingID);
  // A malformed date is the caller's argument error, not a fault of the recording.
  if (day && !hasDayShape(*day)) throw BridgeError::invalidArgument("date must be YYYY-MM-DD");
  BridgeRecording recording = library_.record(recordingID);
  LocalDayCoverage coverage = dayCoverage(recording.manifest, day);
  // Hashing the audio can take a while. If the grant was withdrawn or a tombstone appeared
  // meanwhile, this throws and the recording already read is not returned.
  authorizeRecording(recordingID);
  recording.dayCoverage = std::move(coverage);
  return recording;
}

}  // namespace sonvella
