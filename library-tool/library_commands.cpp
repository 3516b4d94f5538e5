#include "library-tool/library_commands.h"

#include <fcntl.h>

#include <mutex>

#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/uuid.h"

namespace sonvella::library_commands {
namespace fs = std::filesystem;

namespace {

// A manifest of 99999 segments is about 25 MB.
constexpr std::uintmax_t kManifestLimit = 64u << 20;
constexpr std::uintmax_t kSegmentLimit = 1u << 20;

// An input file named by the user: symbolic links are followed and pipes are read, since the
// user chose it; the size is bounded.
nlohmann::json readInputJson(const fs::path& file, std::uintmax_t limit, LocalIntegrityError::Case malformed) {
  files::UniqueFd fd = files::openFile(file, O_RDONLY);
  std::string bytes = files::readBounded(fd.get(), file, limit);
  if (bytes.size() > limit) throw LocalIntegrityError(malformed);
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
  std::lock_guard guard(store.lock());
  if (store.isDeleted(given) || !files::existsNoFollow(store.recordDirectory(given) / "record.json")) return given;
  try {
    return store.loadRecord(given).id;
  } catch (const std::exception&) {
    return given;
  }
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

}  // namespace

nlohmann::json acceptManifest(const LocalPhoneStore& store, const OptionPairs& options) {
  auto manifest = decodeInput<LocalManifest>(options.required("--manifest"), kManifestLimit,
                                             LocalIntegrityError::Case::invalidManifest);
  return store.acceptManifest(manifest).toJson();
}

nlohmann::json receiveSegment(const LocalPhoneStore& store, const OptionPairs& options) {
  std::string id = recordingID(store, options);
  auto segment = decodeInput<LocalSegment>(options.required("--segment"), kSegmentLimit,
                                           LocalIntegrityError::Case::invalidSegment);
  fs::path file = options.required("--file");
  return store.receiveSegment(segment, id, options.optional("--repair-token"), file).toJson();
}

nlohmann::json confirm(const LocalPhoneStore& store, const OptionPairs& options) {
  auto receipt = store.confirmRecording(recordingID(store, options));
  nlohmann::json out = {{"complete", receipt.has_value()}};
  if (receipt) out["receipt"] = receipt->toJson();
  return out;
}

nlohmann::json verify(const LocalPhoneStore& store, const OptionPairs& options) {
  return store.verifyStoredSegments(recordingID(store, options)).toJson();
}

nlohmann::json list(const LocalPhoneStore& store, const OptionPairs&) {
  nlohmann::json recordings = nlohmann::json::array();
  for (const auto& record : store.listRecordings()) recordings.push_back(summary(record));
  return {{"recordings", recordings}};
}

}  // namespace sonvella::library_commands
