// Signing in to the user's iCloud and the live check of the Web Services connection.
#include <poll.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "cloud-archive/cloud_location.h"
#include "cloud-archive/user_texts.h"
#include "foundation/cancellation.h"
#include "foundation/digest.h"
#include "foundation/files.h"
#include "foundation/json_writer.h"
#include "foundation/process.h"
#include "foundation/standard_output.h"
#include "foundation/uuid.h"
#include "library-tool/library_commands.h"
#include "platform/cloud/answer_shape.h"
#include "platform/cloud/cloud_sign_in.h"
#include "platform/http/https_client.h"

namespace sonvella::library_commands {
namespace fs = std::filesystem;

namespace {

constexpr auto kSignInTime = std::chrono::minutes(15);
constexpr const char* kZone = "Recordings";
// How long a sign-in lasts: about 30 minutes, or two weeks with "keep me signed in" ticked.
constexpr const char* kKeepSignedInHint = "登录时勾选“保持登录状态”，这台电脑可保持登录约两周；不勾选约 30 分钟后就要重新登录。";

// A line typed (pasted) on standard input, waiting until `stop`; nullopt at end of input or stop.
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
      if (line.find_first_not_of(" \t\r") != std::string::npos) return line;
      line.clear();
      continue;
    }
    if (line.size() < 16384) line.push_back(c);
  }
}

class CloudCheckFailed : public std::exception {
 public:
  const char* what() const noexcept override { return "iCloud 检查没有全部通过，详见上面各项和报告文件"; }
};

// --cloud for the Web Services commands: absent (the user's iCloud) or an https server.
std::optional<std::string> webLocation(const OptionPairs& options) {
  std::optional<std::string> location = options.optional("--cloud");
  if (location && !location->starts_with("https://")) throw notHttpsLocation(*location);
  return location;
}

std::unique_ptr<cloud::CloudKitWebServicesDatabase> openWebServices(const std::optional<std::string>& location) {
  auto configuration = webServicesConfiguration(location);
  auto tokens = cloud::WebAuthTokenStore(cloud::WebAuthTokenStore::defaultFile(configuration.containerID));
  return std::make_unique<cloud::CloudKitWebServicesDatabase>(std::move(configuration), std::move(tokens));
}

}  // namespace

nlohmann::json signIn(const OptionPairs& options) {
  std::stop_token stop = stopOnTerminationSignals();
  std::optional<std::string> location = webLocation(options);
  auto database = openWebServices(location);
  cloud::CloudSignIn signIn(*database);
  std::optional<std::string> address = signIn.signInURL(stop);
  if (!address) return {{"signedIn", true}, {"alreadySignedIn", true}};

  // iCloud sends the browser only to the callback set on the API token (the app's own scheme), so
  // a loopback listener serves only a server that can be told where to send it: the local one.
  std::optional<cloud::CloudSignIn::LoopbackReceiver> receiver;
  if (location) {
    receiver.emplace();
    signIn.expectLoopback(*receiver);
    *address += (address->find('?') == std::string::npos ? "?" : "&") + std::string("callback=") +
                http::percentEncode(receiver->callbackURL());
  }
  writeStderrLine("请在浏览器中打开以下地址登录 iCloud：\n" + *address);
  writeStderrLine(std::string(kKeepSignedInHint));
  writeStderrLine(receiver ? "登录后浏览器会回到 " + receiver->callbackURL() +
                                 "；也可以把浏览器最后打开的完整地址粘贴到这里并回车。"
                           : "登录后，把浏览器最后打开的完整地址（以 cloudkit- 开头），或其中 ckWebAuthToken= "
                             "（或 ckSession=）后面的登录令牌，粘贴到这里并回车。");

  // Whichever comes first: a pasted line, or the browser at the loopback address.
  std::stop_source done;
  std::stop_callback forward(stop, [&] { done.request_stop(); });
  std::mutex mutex;
  std::optional<std::string> answer;
  auto take = [&](std::string text) {
    std::lock_guard lock(mutex);
    if (!answer) answer = std::move(text);
    done.request_stop();
  };
  std::optional<std::jthread> listener;
  if (receiver) {
    listener.emplace([&] {
      try {
        take(receiver->receive(done.get_token(), kSignInTime));
      } catch (const std::exception&) {
        done.request_stop();  // the deadline or a stop: the pasted line may still come
      }
    });
  }
  std::thread deadline([&, until = std::chrono::steady_clock::now() + kSignInTime] {
    while (!done.stop_requested() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    done.request_stop();
  });
  if (auto pasted = pastedLine(done.get_token())) take(std::move(*pasted));
  else if (!receiver) done.request_stop();  // end of input and nothing else to wait for
  listener.reset();  // joined once, here
  deadline.join();
  throwIfStopped(stop);
  if (!answer) throw cloud::CloudError(cloud::CloudErrorKind::networkFailure, "没有收到登录结果，请重新运行 sign-in");
  std::string user = signIn.complete(*answer, stop);
  return {{"signedIn", true}, {"userRecordName", user}};
}

nlohmann::json cloudCheck(const OptionPairs& options) {
  std::stop_token stop = stopOnTerminationSignals();
  std::optional<std::string> location = webLocation(options);
  fs::path reportFile = options.optional("--report").value_or("sonvella-cloud-check.json");
  auto database = openWebServices(location);

  // The answers, for the team, as shapes only: the report holds no title, id, token or address.
  nlohmann::json exchanges = nlohmann::json::array();
  database->setExchangeLog([&](const cloud::CloudKitWebServicesDatabase::Exchange& exchange) {
    exchanges.push_back(cloud::exchangeShape(exchange));
  });

  nlohmann::json steps = nlohmann::json::array();
  bool passed = true;
  // A step after a failed one is skipped, except one that must `always` run (the clean-up).
  auto step = [&](const char* name, bool always, const std::function<std::string()>& run) {
    if (!passed && !always) {
      steps.push_back({{"step", name}, {"passed", false}, {"skipped", true}});
      writeStderrLine(std::string("－ ") + name + "：未进行");
      return;
    }
    try {
      std::string detail = run();
      steps.push_back({{"step", name}, {"passed", true}, {"detail", detail}});
      writeStderrLine(std::string("✓ ") + name + (detail.empty() ? "" : "：" + detail));
    } catch (const TaskCancellation&) {
      throw;
    } catch (const std::exception& error) {
      passed = false;
      // The English detail can quote the service's reason or a path: shown here, never reported.
      UserMessage message = userMessage(error);
      steps.push_back({{"step", name}, {"passed", false}, {"message", message.text}, {"error", cloud::errorShape(error)}});
      writeStderrLine(std::string("✗ ") + name + "：" + message.text);
      if (options.optional("--verbose")) writeStderrLine(message.detail);
    }
  };

  // A test record of its own, named so it can never be a recording's, removed at the end.
  fs::path scratch = fs::temp_directory_path() / ("sonvella-cloud-check-" + makeUUID());
  files::createDirectories(scratch, 0700);
  std::string recordName = "cloud-check-" + toLowerASCII(makeUUID()) + ".m4a";
  std::string bytes = secureRandomBytes(64 * 1024);
  std::string digest = sha256Hex(bytes);
  files::writeFileAtomically(scratch / "upload.bin", bytes, 0600);
  bool saved = false;
  cloud::CloudRecord record;
  try {
    step("当前用户", false, [&] {
      database->currentUserRecordName(stop);
      return std::string("已读到");  // the account id is the user's, not the report's
    });
    step("录音区域", false, [&] {
      database->saveZone(kZone, stop);
      return std::string();
    });
    step("读取一页变更", false, [&] {
      auto page = database->fetchZoneChanges(kZone, std::nullopt, {"payload", "recordingID", "sha256"}, 200, stop);
      return std::to_string(page.modified.size() + page.deleted.size()) + " 条" +
             (page.failed.empty() ? std::string() : "，其中 " + std::to_string(page.failed.size()) + " 条无法读取");
    });
    step("上传测试录音片段", false, [&] {
      record = database->saveRecord(kZone,
                                    cloud::CloudRecord{recordName, "AudioSegment", std::nullopt,
                                                       {{"recordingID", std::string("cloud-check")},
                                                        {"sha256", digest},
                                                        {"audio", cloud::CloudAsset{scratch / "upload.bin", "", {}}}}},
                                    stop);
      saved = true;
      return std::to_string(bytes.size()) + " 字节";
    });
    step("下载并核对测试录音片段", false, [&] {
      cloud::CloudRecord fetched = database->fetchRecord(kZone, recordName, stop);
      const cloud::CloudAsset* asset = fetched.assetField("audio");
      if (!asset) throw cloud::CloudError(cloud::CloudErrorKind::invalidResponse, "the test record came back without its asset");
      if (database->fetchAsset(*asset, scratch / "download.bin", stop) != digest)
        throw cloud::CloudError(cloud::CloudErrorKind::invalidResponse, "the downloaded bytes differ from the uploaded ones");
      return std::string("内容一致");
    });
  } catch (...) {
    if (saved) database->deleteRecord(kZone, recordName, {});
    fs::remove_all(scratch);
    throw;
  }
  if (saved) {
    step("删除测试记录", true, [&] {
      database->deleteRecord(kZone, recordName, stop);
      return std::string();
    });
  }
  fs::remove_all(scratch);

  nlohmann::json report = {{"passed", passed}, {"steps", steps}, {"exchanges", exchanges}};
  files::writeFileAtomically(reportFile, writeJson(report, kAgentJson) + "\n", 0600);
  nlohmann::json summary = {{"passed", passed}, {"steps", steps}, {"report", fs::absolute(reportFile).string()}};
  if (!passed) {
    printJson(summary);
    throw CloudCheckFailed();
  }
  return summary;
}

}  // namespace sonvella::library_commands
