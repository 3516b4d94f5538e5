#include "library-tool/library_commands.h"

#include <fcntl.h>

#include <charconv>
#include <cmath>

#include "foundation/cancellation.h"
#include "foundation/process.h"
#include "foundation/files.h"
#include "foundation/standard_output.h"
#include "foundation/json_decode.h"
#include "foundation/uuid.h"
#include "recording-library/audio_export.h"
#include "recording-library/display_texts.h"
#include "recording-library/library_boundary.h"
#include "recording-library/record_limits.h"
#include "recording-library/store_error_texts.h"

namespace sonvella::library_commands {
namespace fs = std::filesystem;

namespace {

// A manifest file may be pretty-printed: its bytes are bounded by the index that holds it, its
// canonical form by intake (record_limits.h).
constexpr std::uintmax_t kManifestLimit = kMaxIndexFileBytes;
constexpr std::uintmax_t kSegmentLimit = 1u << 20;

// An input file named by the user: symbolic links are followed and pipes are read, since the
// user chose it; the size is bounded.
nlohmann::json readInputJson(const fs::path& file, std::uintmax_t limit, LocalIntegrityError::Case malformed) {
  files::UniqueFd fd = files::openFile(file, O_RDONLY);
  std::string bytes = files::readBounded(fd.get(), file, limit);
  if (bytes.size() > limit) {
    if (malformed == LocalIntegrityError::Case::invalidManifest)
      throw LocalStoreError(LocalStoreError::Case::recordingTooLarge);
    throw LocalIntegrityError(malformed);
  }
  try {
    return parseJson(bytes);
  } catch (const std::exception&) {
    throw LocalIntegrityError(malformed);
  }
}

template <class T>
T decodeInput(const fs::path& file, std::uintmax_t limit, LocalIntegrityError::Case malformed) {
  nlohmann::json json = readInputJson(file, limit, malformed);
  try {
    return T::fromJson(json);
  } catch (const JsonDecodingError&) {
    throw LocalIntegrityError(malformed);
  }
}

// --id as a UUID. When the recording is known, the id is used in the letter case its index
// holds, so receipts issued under it keep matching whichever case the user types.
std::string recordingID(const LocalPhoneStore& store, const OptionPairs& options) {
  std::string given = options.required("--id");
  if (!parseUUID(given)) throw OptionError("--id");
  try {
    if (auto record = store.findRecord(given)) return record->id;
  } catch (const std::exception&) {
    // An index that cannot be read is the command's own business: intake quarantines it.
  }
  return given;
}

// The recording named by --id, which must exist: unknownRecording otherwise.
LocalPhoneRecording existingRecord(const LocalPhoneStore& store, const OptionPairs& options) {
  std::string given = options.required("--id");
  if (!parseUUID(given)) throw OptionError("--id");
  auto record = store.findRecord(given);
  if (!record) throw LocalStoreError(LocalStoreError::Case::unknownRecording);
  return *record;
}

nlohmann::json summary(const LocalPhoneRecording& record) {
  nlohmann::json item = {{"id", toLowerASCII(record.id)},
                         {"title", displayTitle(record)},
                         {"status", statusLine(record)},
                         {"durationSeconds", totalDuration(record)},
                         {"receivedSegments", record.received.size()},
                         {"complete", isCompleteLocally(record)},
                         {"released", record.localCopyReleased == true}};
  if (record.manifest) {
    item["recordedAt"] = record.manifest->recordedAt;
    item["segmentCount"] = record.manifest->segments.size();
    item["finalized"] = record.manifest->finalized;
  }
  if (record.processingError) item["processingError"] = *record.processingError;
  return item;
}

double parseSeconds(std::string_view text) {
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) throw OptionError("--ranges");
  return value;
}

// Every range within the recording, start not after end, and some audio in all: badRanges
// otherwise, before anything is read.
void checkRanges(const std::vector<LocalTimeRange>& ranges, double duration) {
  bool someAudio = false;
  for (const auto& range : ranges) {
    if (!std::isfinite(range.start) || !std::isfinite(range.end) || range.start < 0 || range.start > range.end ||
        range.end > duration)
      throw LocalStoreError(LocalStoreError::Case::badRanges);
    someAudio = someAudio || std::llround(range.end * 24000) > std::llround(range.start * 24000);
  }
  if (!someAudio) throw LocalStoreError(LocalStoreError::Case::badRanges);
}

}  // namespace

std::vector<LocalTimeRange> parseRanges(const std::string& text) {
  std::vector<LocalTimeRange> ranges;
  std::string_view rest = text;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    size_t colon = item.find(':');
    if (colon == std::string_view::npos) throw OptionError("--ranges");
    ranges.push_back({parseSeconds(item.substr(0, colon)), parseSeconds(item.substr(colon + 1))});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ranges;
}

bool isInsideLibrary(const fs::path& output, const fs::path& root) {
  std::error_code error;
  fs::path target = fs::weakly_canonical(fs::absolute(output), error);
  fs::path library = fs::weakly_canonical(fs::absolute(root), error);
  return isWithin(target, library);
}

nlohmann::json acceptManifest(const LocalPhoneStore& store, const OptionPairs& options) {
  auto manifest = decodeInput<LocalManifest>(options.required("--manifest"), kManifestLimit,
                                             LocalIntegrityError::Case::invalidManifest);
  return store.intake().acceptManifest(manifest).toJson();
}

nlohmann::json receiveSegment(const LocalPhoneStore& store, const OptionPairs& options) {
  std::string id = recordingID(store, options);
  auto segment = decodeInput<LocalSegment>(options.required("--segment"), kSegmentLimit,
                                           LocalIntegrityError::Case::invalidSegment);
  fs::path file = options.required("--file");
  return store.intake().receiveSegment(segment, id, options.optional("--repair-token"), file).toJson();
}

nlohmann::json confirm(const LocalPhoneStore& store, const OptionPairs& options) {
  auto receipt = store.intake().confirmRecording(existingRecord(store, options).id);
  nlohmann::json out = {{"complete", receipt.has_value()}};
  if (receipt) out["receipt"] = receipt->toJson();
  return out;
}

nlohmann::json verify(const LocalPhoneStore& store, const OptionPairs& options) {
  return store.intake().verifyStoredSegments(existingRecord(store, options).id).toJson();
}

nlohmann::json list(const LocalPhoneStore& store, const OptionPairs&) {
  nlohmann::json recordings = nlohmann::json::array();
  for (const auto& record : store.listing().listRecordings()) recordings.push_back(summary(record));
  return {{"recordings", recordings}};
}

nlohmann::json exportAudio(const LocalPhoneStore& store, const OptionPairs& options) {
  std::string id = options.required("--id");
  if (!parseUUID(id)) throw OptionError("--id");
  // Kept as given: "..", "." and links are resolved by the export's destination check, in the
  // order the file system applies them.
  fs::path output = options.required("--output");
  auto rangesText = options.optional("--ranges");
  std::vector<LocalTimeRange> ranges;
  if (rangesText) ranges = parseRanges(*rangesText);

  LocalPhoneRecording record = existingRecord(store, options);
  if (!record.manifest || record.localCopyReleased == true)
    throw LocalStoreError(LocalStoreError::Case::notCompleteLocally);
  if (!rangesText) ranges = {{0, record.manifest->durationSeconds}};
  checkRanges(ranges, record.manifest->durationSeconds);

  // Ctrl-C or a polite kill stops an export at its next buffer, so no pending file is left.
  const std::stop_token stop = stopOnTerminationSignals();
  int shown = -1;
  auto progress = [&](double fraction) {
    throwIfStopped(stop);
    int percent = static_cast<int>(std::floor(fraction * 100));
    if (percent == shown) return;
    shown = percent;
    writeStderrLine("导出进度 " + std::to_string(percent) + "%");
  };
  sonvella::exportAudio(*record.manifest, store.recordDirectory(id), ranges, output, progress, store, id);
  return {{"output", files::standardize(output).string()}, {"recordingID", toLowerASCII(id)}};
}

}  // namespace sonvella::library_commands
