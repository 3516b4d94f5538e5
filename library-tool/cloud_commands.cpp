// Receiving from the cloud without a window: one sync pass, one download, one release, and the
// sign-in to the user's iCloud.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"
#include "foundation/cancellation.h"
#include "foundation/standard_output.h"
#include "foundation/uuid.h"
#include "library-tool/library_commands.h"
#include "platform/cloud/cloud_sign_in.h"

namespace sonvella::library_commands {
namespace fs = std::filesystem;

namespace {

// SIGINT and SIGTERM stop the running command at its next check instead of killing it midway.
std::stop_token stopOnSignals() {
  static std::stop_source source;
  static std::once_flag once;
  std::call_once(once, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
      int signal = 0;
      sigwait(&set, &signal);
      source.request_stop();
    }).detach();
  });
  return source.get_token();
}

class ProgressLines : public ArchiveProgress {
 public:
  void recordingReceived(const std::string&) override { ++recordings; }
  void segmentDownloaded(const std::string& id, const LocalSegment& segment) override {
    ++segments;
    writeStderrLine("已下载 " + toLowerASCII(id) + " 第 " + std::to_string(segment.index + 1) + " 段（" +
                    std::to_string(segment.byteCount) + " 字节）");
  }
  void deletionApplied(const std::string&) override { ++deletions; }

  nlohmann::json summary() const {
    return {{"recordingsReceived", recordings}, {"segmentsDownloaded", segments}, {"deletionsApplied", deletions}};
  }

  int recordings = 0;
  int segments = 0;
  int deletions = 0;
};

struct Receiver {
  explicit Receiver(const LocalPhoneStore& store, const OptionPairs& options)
      : archive(store,
                std::make_shared<CloudKitArchiveTransport>(openCloudDatabase(options.optional("--cloud")),
                                                           RecordingArchive::downloadFolder(store)),
                RecordingArchive::Role::receiver) {}
  RecordingArchive archive;
};

std::string idOption(const OptionPairs& options) {
  auto id = parseUUID(options.required("--id"));
  if (!id) throw OptionError("--id");
  return *id;
}

// A line typed (pasted) on standard input, waiting until `stop`; nullopt at end of input.
std::optional<std::string> pastedLine(std::stop_token stop) {
  std::string line;
  char c;
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&in, 1, 200);
    if (stop.stop_requested()) return std::nullopt;
    if (ready <= 0) continue;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') {
      if (!line.empty()) return line;
      continue;
    }
    if (line.size() < 16384) line.push_back(c);
  }
}

}  // namespace

nlohmann::json sync(const LocalPhoneStore& store, const OptionPairs& options) {
  Receiver receiver(store, options);
  ProgressLines progress;
  ArchiveSyncReport report = receiver.archive.sync(stopOnSignals(), &progress);
  nlohmann::json summary = progress.summary();
  nlohmann::json failures = nlohmann::json::array();
  for (const auto& failure : report.failures) {
    failures.push_back({{"id", failure.recordingID}, {"reason", failure.reason}});
    if (options.optional("--verbose")) writeStderrLine(failure.recordingID + ": " + failure.detail);
  }
  summary["failures"] = std::move(failures);
  return summary;
}

nlohmann::json download(const LocalPhoneStore& store, const OptionPairs& options) {
  Receiver receiver(store, options);
  ProgressLines progress;
  receiver.archive.download(idOption(options), stopOnSignals(), &progress);
  return progress.summary();
}

nlohmann::json release(const LocalPhoneStore& store, const OptionPairs& options) {
  Receiver receiver(store, options);
  std::string id = idOption(options);
  receiver.archive.releaseLocalCopy(id, stopOnSignals());
  return {{"id", id}, {"released", true}};
}

nlohmann::json signIn(const OptionPairs& options) {
  std::stop_token stop = stopOnSignals();
  std::optional<std::string> location = options.optional("--cloud");
  if (location && !location->starts_with("https://")) throw OptionError("--cloud");
  auto configuration = webServicesConfiguration(location);
  cloud::CloudKitWebServicesDatabase database(
      configuration, cloud::WebAuthTokenStore(cloud::WebAuthTokenStore::defaultFile(configuration.containerID)));
  cloud::CloudSignIn signIn(database);
  std::optional<std::string> address = signIn.signInURL(stop);
  if (!address) return {{"signedIn", true}, {"alreadySignedIn", true}};

  cloud::CloudSignIn::LoopbackReceiver receiver;
  signIn.expectLoopback(receiver);
  writeStderrLine("请在浏览器中打开以下地址登录 iCloud：\n" + *address);
  writeStderrLine("登录后浏览器会回到 " + receiver.callbackURL() + "；没有浏览器时，把登录后浏览器地址栏中的完整地址粘贴到这里并回车。");

  // Whichever comes first: the browser at the loopback address, or a pasted address.
  std::stop_source done;
  std::optional<std::string> pasted;
  std::jthread reader([&](std::stop_token) {
    pasted = pastedLine(done.get_token());
    if (pasted) done.request_stop();
  });
  std::stop_callback forward(stop, [&] { done.request_stop(); });
  std::string callback;
  try {
    callback = receiver.receive(done.get_token(), std::chrono::minutes(15));
    done.request_stop();
  } catch (const TaskCancellation&) {
    reader.join();
    if (!pasted || stop.stop_requested()) throw;
    callback = *pasted;
  }
  reader.join();
  std::string user = signIn.complete(callback, stop);
  return {{"signedIn", true}, {"userRecordName", user}};
}

}  // namespace sonvella::library_commands
