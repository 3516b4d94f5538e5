/*
 * Feeds errors to userMessage and checks both halves of what comes back: the Chinese text a person
 * reads and the English detail kept for diagnostics. The main test walks a table of exception
 * pointers, some constructed and one thrown by real code, and compares each text in full. Two more
 * tests cover a wait that ends at a local clock time, and a cancellation with its empty text. They
 * share no state except the process-wide TZ variable, which one test changes and puts back.
 */
#include "cloud-archive/user_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <functional>
#include <system_error>

#include "cloud-archive/archive_transport.h"
#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"
#include "cloud-archive/segment_faults.h"
#include "foundation/cancellation.h"
#include "foundation/json_decode.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloud_sign_in.h"
#include "platform/cloud/cloudkit_web_services_json.h"
#include "recording-library/library_writer_lock.h"

namespace sonvella {
namespace {

namespace fs = std::filesystem;
using cloud::CloudError;
using K = cloud::CloudErrorKind;

// Runs `run` and returns whatever it threw, of any type, so an error raised by real code can stand
// in the table beside the constructed ones. A null result means that nothing was thrown.
std::exception_ptr errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// The generic category is the one errno values belong to, so ENOSPC and the others keep their
// POSIX meaning. The path is fixed because the detail test below looks for it in the error's own
// message.
std::exception_ptr fileError(int code) {
  return std::make_exception_ptr(
      fs::filesystem_error("cannot write", "/library/x", std::error_code(code, std::generic_category())));
}

// What a person reads for each cause: the text names that cause, never a neighbouring one.
TEST(UserMessageTest, EachCauseHasItsOwnChineseText) {
  // Segments count from zero in the error and from one in the text: faults at 1, 3 and 4 read as
  // segments 2, 4 and 5, and the two damaged ones share a phrase. A full disk and an exceeded
  // quota share one text on purpose. The last row is a plain runtime_error whose wording resembles
  // a system error; it must still get the general text.
  const std::pair<std::exception_ptr, const char*> cases[] = {
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::accountChanged)),
       "iCloud 账号已改变。已有录音已保留，请重新确认备份账号。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::unavailable)), "iCloud 暂不可用，录音仍保存在本机。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::invalidCloudData)), "云端录音校验未通过，已有文件已保留。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::unknownRecording)),
       "找不到这条录音：本机和 iCloud 中都没有这个 ID。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::localCopyIncomplete)),
       "这条录音在本机还不完整，不能释放本机副本。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::localCopyReleased)), "这条录音的本机副本已经释放。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::cloudCopyMissing)),
       "iCloud 中没有这条录音的完整副本，本机录音已保留。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::cloudCopyDifferent)),
       "iCloud 中的这条录音与本机的不一致，本机录音已保留。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::changeFeedRepeats)),
       "iCloud 的更改列表一再重复已收到的记录，没有进展，本次同步已停止，下次同步时再试。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::syncTooLong)),
       "本次同步用时超过上限，已停止；其余录音下次同步时继续接收。"},
      {std::make_exception_ptr(ArchiveError(ArchiveError::Case::recordingTooLong)),
       "这条录音接收用时超过上限，已暂停；下次同步时继续接收。"},
      {std::make_exception_ptr(LocalIntegrityError(LocalIntegrityError::Case::deleted)), "此录音已删除"},
      {std::make_exception_ptr(ArchiveSegmentsError({{1, SegmentFault::missing, "record not found"},
                                                     {3, SegmentFault::damaged, "digest"},
                                                     {4, SegmentFault::damaged, "digest"}})),
       "云端缺少第 2 段；云端的第 4、5 段已损坏"},
      {std::make_exception_ptr(CloudError(K::networkFailure, "Couldn't connect to server")),
       "网络连接失败，请检查网络后重试"},
      {std::make_exception_ptr(CloudError(K::authenticationRequired, "421")), "请登录 iCloud 以接收录音"},
      {std::make_exception_ptr(CloudError(K::unknownItem, "record not found")), "云端找不到这条录音"},
      {std::make_exception_ptr(CloudError(K::throttled, "429")), "iCloud 请求过于频繁，稍后自动重试"},
      // Only a build without an API token is "not configured"; a refused token file is not.
      {std::make_exception_ptr(cloud::notConfiguredError()), "这个版本未配置 iCloud 访问，可以用 --cloud FILE 指定云端数据库文件来接收录音"},
      {std::make_exception_ptr(CloudError(K::configuration, "the stored sign-in file x is open to others; refused")),
       "iCloud 访问的设置有误（API 令牌、容器或登录文件），详情见 --verbose 或应用日志"},
      {errorOf([] { openCloudDatabase("http://127.0.0.1:8443"); }),
       "云端地址必须是 https:// 开头的地址：http://127.0.0.1:8443"},
      {std::make_exception_ptr(cloud::SignInTextError(cloud::SignInTextError::Case::noToken, "no token")),
       "粘贴的内容里没有登录令牌。请复制浏览器最后打开的完整地址（含 ckWebAuthToken= 或 ckSession=），或只复制令牌本身，再粘贴一次"},
      {std::make_exception_ptr(cloud::SignInTextError(cloud::SignInTextError::Case::malformedToken, "bad")),
       "粘贴的登录令牌不完整或含有令牌不会有的字符，请从浏览器地址栏重新复制"},
      {std::make_exception_ptr(cloud::SignInTextError(cloud::SignInTextError::Case::otherAddress, "elsewhere")),
       "这个地址不是本应用的 iCloud 登录回调，登录令牌未保存"},
      {std::make_exception_ptr(JsonDecodingError("malformed JSON: x")), "数据格式无法读取，已有文件已保留"},
      {fileError(ENOSPC), "磁盘空间不足，已有文件已保留"},
      {fileError(EDQUOT), "磁盘空间不足，已有文件已保留"},
      {fileError(ENOENT), "找不到这个文件或文件夹"},
      {fileError(EACCES), "没有权限访问这个文件或文件夹"},
      {std::make_exception_ptr(std::runtime_error("Invalid argument")), "操作未完成，已有文件已保留"},
  };
  for (const auto& [error, text] : cases) {
    UserMessage message = userMessage(error);
    // `text` is a C string, but message.text is a std::string, so the characters are compared and
    // not the pointers. The detail is printed on a mismatch to show which error the row held.
    EXPECT_EQ(message.text, text) << message.detail;
    EXPECT_FALSE(message.detail.empty());
    // The detail is for diagnostics: English, never the Chinese text again.
    EXPECT_NE(message.detail, message.text);
  }
}

TEST(UserMessageTest, AWaitTheServiceAskedForSaysUntilWhenInLocalTime) {
  const char* zone = std::getenv("TZ");
  // Copied before setenv, because the pointer from getenv may stop being valid once the
  // environment changes. An absent value records that TZ was not set, which is different from set
  // but empty.
  std::optional<std::string> saved = zone ? std::optional<std::string>(zone) : std::nullopt;
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  // This is 04:05 UTC. Shanghai is eight hours ahead, so the text must say 12:05:00 on the same
  // day.
  auto at = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + std::chrono::hours(4) + std::chrono::minutes(5);
  UserMessage message = userMessage(std::make_exception_ptr(ArchiveNotYetError(at, "CloudKit THROTTLED")));
  EXPECT_EQ(message.text, "iCloud 要求暂缓请求，2026-03-01 12:05:00 之后才会再同步。");
  EXPECT_NE(message.detail.find("THROTTLED"), std::string::npos) << message.detail;
  // Reached even after a mismatch, since the EXPECT macros record a failure and carry on. An
  // ASSERT above would return early and leave later tests in Shanghai time.
  if (saved) setenv("TZ", saved->c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(UserMessageTest, CancellationIsNeverShownAndDetailsKeepTheirEnglishCause) {
  EXPECT_EQ(userMessage(std::make_exception_ptr(TaskCancellation())).text, "");
  UserMessage file = userMessage(fileError(ENOSPC));
  // The text for a full disk names no path, so the detail is where the path has to survive.
  EXPECT_NE(file.detail.find("/library/x"), std::string::npos) << file.detail;
  UserMessage cloud = userMessage(std::make_exception_ptr(CloudError(K::networkFailure, "Couldn't connect to server")));
  // Compared whole: a cloud error's message comes through with nothing added.
  EXPECT_EQ(cloud.detail, "Couldn't connect to server");
}

}  // namespace
}  // namespace sonvella
