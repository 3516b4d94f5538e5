// Receiving from the cloud without a window: one sync pass, one download, one release.

#include <iostream>

#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"
#include "foundation/cancellation.h"
#include "foundation/process.h"
#include "foundation/standard_output.h"
#include "foundation/uuid.h"
#include "library-tool/library_commands.h"

namespace sonvella::library_commands {
namespace fs = std::filesystem;

namespace {

// Tallies what an archive pass reports through its callbacks. Only finished segments print a line
// as they happen, on standard error, so the JSON result stays alone on standard output. The
// archive gets a plain pointer to it, and the totals are read once the pass has returned.
class ProgressLines : public ArchiveProgress {
 public:
  void recordingReceived(const std::string&) override { ++recordings; }
  void segmentDownloaded(const std::string& id, const LocalSegment& segment) override {
    ++segments;
    writeStderrLine("已下载 " + toLowerASCII(id) + " 第 " + std::to_string(segment.index + 1) + " 段（" +
                    std::to_string(segment.byteCount) + " 字节）");
  }
  void deletionApplied(const std::string&) override { ++deletions; }
  // An empty list means the recording did not come from the cloud and stays whole; otherwise the
  // recording is gone and only the exported files named here remain.
  void deletionKept(const std::string& id, const std::vector<fs::path>& files) override {
    nlohmann::json item = {{"id", toLowerASCII(id)}};
    if (files.empty()) {
      item["reason"] = "这条录音不是从云端接收的，已保留";
    } else {
      item["reason"] = "录音已删除，你导出的文件已保留";
      nlohmann::json paths = nlohmann::json::array();
      for (const auto& file : files) paths.push_back(file.string());
      item["files"] = std::move(paths);
    }
    kept.push_back(std::move(item));
  }

  nlohmann::json summary() const {
    return {{"recordingsReceived", recordings},
            {"segmentsDownloaded", segments},
            {"deletionsApplied", deletions},
            {"kept", kept}};
  }

  int recordings = 0;
  int segments = 0;
  int deletions = 0;
  nlohmann::json kept = nlohmann::json::array();  // what cloud deletions left here
};

// Opens the cloud and binds it to the store in the receiver role. The transport's download folder
// is derived from the same store the archive works on, so both must be given the one store.
struct Receiver {
  explicit Receiver(const LocalPhoneStore& store, const OptionPairs& options)
      : archive(store,
                std::make_shared<CloudKitArchiveTransport>(openCloudDatabase(options.optional("--cloud")),
                                                           RecordingArchive::downloadFolder(store)),
                RecordingArchive::Role::receiver) {}
  RecordingArchive archive;
};

// Returns the form parseUUID yields, not the text typed; a missing or malformed id ends the
// command with an exception.
std::string idOption(const OptionPairs& options) {
  auto id = parseUUID(options.required("--id"));
  if (!id) throw OptionError("--id");
  return *id;
}

}  // namespace

nlohmann::json sync(const LocalPhoneStore& store, const OptionPairs& options) {
  Receiver receiver(store, options);
  ProgressLines progress;
  // Recordings that fail one by one come back in the report instead of ending the pass, so the
  // counts of the others still reach the summary.
  ArchiveSyncReport report = receiver.archive.sync(stopOnTerminationSignals(), &progress);
  nlohmann::json summary = progress.summary();
  nlohmann::json failures = nlohmann::json::array();
  for (const auto& failure : report.failures) {
    failures.push_back({{"id", failure.recordingID}, {"reason", failure.reason}});
    if (options.optional("--verbose")) writeStderrLine(failure.recordingID + ": " + failure.detail);
  }
  summary["failures"] = std::move(failures);
  // The key appears only for a nonzero count; a reader takes its absence as none.
  if (report.failuresNotListed) summary["failuresNotListed"] = report.failuresNotListed;
  return summary;
}

nlohmann::json download(const LocalPhoneStore& store, const OptionPairs& options) {
  Receiver receiver(store, options);
  ProgressLines progress;
  receiver.archive.download(idOption(options), stopOnTerminationSignals(), &progress);
  return progress.summary();
}

nlohmann::json release(const LocalPhoneStore& store, const OptionPairs& options) {
  Receiver receiver(store, options);
  std::string id = idOption(options);
  receiver.archive.releaseLocalCopy(id, stopOnTerminationSignals());
  // Reached only when releaseLocalCopy returned without throwing, which is why the value is a
  // constant.
  return {{"id", id}, {"released", true}};
}

}  // namespace sonvella::library_commands
