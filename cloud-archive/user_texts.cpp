/*
 * Turns a caught exception into a message of two strings: a Chinese sentence for the user first,
 * then a technical detail. The userMessage overload taking a reference finds the concrete type
 * through a chain of dynamic_casts, and the helpers above it map an error kind, case or errno
 * value to fixed text. The overload taking an exception_ptr rethrows and hands over to that chain.
 * No state is kept between calls.
 */
#include "cloud-archive/user_texts.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "cloud-archive/archive_transport.h"
#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"
#include "cloud-archive/segment_faults.h"
#include "foundation/cancellation.h"
#include "foundation/json_decode.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloud/cloud_sign_in.h"
#include "recording-library/audio_export.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/records.h"
#include "recording-library/store_error_texts.h"

namespace sonvella {
namespace {

using cloud::CloudErrorKind;

const char* cloudText(CloudErrorKind kind) {
  switch (kind) {
    case CloudErrorKind::unknownItem: return "云端找不到这条录音";
    case CloudErrorKind::zoneNotFound: return "云端的录音区域不存在，下次同步时会重新建立";
    case CloudErrorKind::conflict: return "云端记录刚被修改，请稍后重试";
    case CloudErrorKind::throttled: return "iCloud 请求过于频繁，稍后自动重试";
    case CloudErrorKind::serviceUnavailable: return "iCloud 暂不可用，录音仍保存在本机。";
    case CloudErrorKind::authenticationRequired: return "请登录 iCloud 以接收录音";
    case CloudErrorKind::webAccessNotAllowed: return "此 iCloud 账号未开启网页访问，无法在这台电脑接收录音";
    case CloudErrorKind::accessDenied: return "iCloud 拒绝了访问，请重新登录";
    case CloudErrorKind::quotaExceeded: return "iCloud 储存空间已满";
    case CloudErrorKind::networkFailure: return "网络连接失败，请检查网络后重试";
    case CloudErrorKind::invalidResponse: return "云端的回答无法读取，已有文件已保留";
    case CloudErrorKind::configuration: return "iCloud 访问的设置有误（API 令牌、容器或登录文件），详情见 --verbose 或应用日志";
    case CloudErrorKind::notConfigured: return "这个版本未配置 iCloud 访问，可以用 --cloud FILE 指定云端数据库文件来接收录音";
    case CloudErrorKind::internalError: return "iCloud 出现内部错误，请稍后重试";
  }
  // The switch has no default, so a kind without its own label ends here with the same sentence as
  // serviceUnavailable. A compiler that warns about unhandled enumerators can then point out a
  // newly added kind.
  return "iCloud 暂不可用，录音仍保存在本机。";
}

const char* signInText(cloud::SignInTextError::Case c) {
  switch (c) {
    case cloud::SignInTextError::Case::noToken:
      return "粘贴的内容里没有登录令牌。请复制浏览器最后打开的完整地址（含 ckWebAuthToken= 或 ckSession=），或只复制令牌本身，再粘贴一次";
    case cloud::SignInTextError::Case::malformedToken:
      return "粘贴的登录令牌不完整或含有令牌不会有的字符，请从浏览器地址栏重新复制";
    case cloud::SignInTextError::Case::otherAddress: return "这个地址不是本应用的 iCloud 登录回调，登录令牌未保存";
  }
  return "粘贴的内容里没有登录令牌";
}

// The sentences are chosen by errno number, which means something only within the generic and
// system categories, so the category is checked first. For example, a stream failure can carry
// std::io_errc::stream, value 1, in the iostream category; on Linux 1 is also EPERM, and without
// the check it would be reported as missing permission.
const char* systemText(const std::error_code& code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category())
    return "文件操作失败，已有文件已保留";
  switch (code.value()) {
    // A full disk and an exhausted quota share one sentence, since either way there is no room
    // left to write.
    case ENOSPC:
    case EDQUOT: return "磁盘空间不足，已有文件已保留";
    case EACCES:
    case EPERM: return "没有权限访问这个文件或文件夹";
    case ENOENT: return "找不到这个文件或文件夹";
    case EROFS: return "这个位置是只读的，无法写入";
    case EIO: return "读写磁盘时出错，已有文件已保留";
    default: return "文件操作失败，已有文件已保留";
  }
}

// English text for the detail half, because an ArchiveError's what() already fills the user's
// half.
const char* archiveCase(ArchiveError::Case c) {
  switch (c) {
    case ArchiveError::Case::accountChanged: return "archive: the cloud account is not the one this library is bound to";
    case ArchiveError::Case::unavailable: return "archive: the cloud is unavailable or another operation is running";
    case ArchiveError::Case::invalidCloudData: return "archive: cloud data does not match its manifest";
    case ArchiveError::Case::unknownRecording: return "archive: no recording with this id here or in the cloud";
    case ArchiveError::Case::localCopyIncomplete: return "archive: the local copy is not complete";
    case ArchiveError::Case::localCopyReleased: return "archive: the local copy was already released";
    case ArchiveError::Case::cloudCopyMissing: return "archive: the cloud lacks the recording or one of its segments";
    case ArchiveError::Case::cloudCopyDifferent: return "archive: the cloud manifest differs from the local one";
    case ArchiveError::Case::changeFeedRepeats: return "archive: the change feed repeats what it sent and makes no progress";
    case ArchiveError::Case::syncTooLong: return "archive: the sync passed its deadline";
    case ArchiveError::Case::recordingTooLong: return "archive: receiving the recording passed its deadline";
  }
  return "archive error";
}

const char* integrityCase(LocalIntegrityError::Case c) {
  switch (c) {
    case LocalIntegrityError::Case::invalidManifest: return "store: invalid manifest";
    case LocalIntegrityError::Case::conflictingManifest: return "store: conflicting manifest";
    case LocalIntegrityError::Case::invalidSegment: return "store: segment does not match its manifest";
    case LocalIntegrityError::Case::invalidReceipt: return "store: receipt refused";
    case LocalIntegrityError::Case::deleted: return "store: recording deleted";
  }
  return "store error";
}

}  // namespace

UserMessage userMessage(const std::exception& error) {
  // Copied into a string because what() points into memory the exception owns, while the message
  // may outlive it.
  std::string detail = error.what();
  // Cancellation yields an empty sentence, so code that displays the message has to allow for one.
  if (dynamic_cast<const TaskCancellation*>(&error)) return {"", detail};
  if (const auto* e = dynamic_cast<const cloud::CloudError*>(&error)) return {cloudText(e->kind()), detail};
  if (const auto* e = dynamic_cast<const cloud::SignInTextError*>(&error)) return {signInText(e->errorCase()), detail};
  // filesystem_error derives from system_error, so it must be tested before it; in the other order
  // this branch would never run and the path would be lost from the detail.
  if (const auto* e = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    return {systemText(e->code()), detail + " (" + e->path1().string() + ")"};
  }
  if (const auto* e = dynamic_cast<const std::system_error*>(&error)) return {systemText(e->code()), detail};
  // Errors whose own text is already the user's Chinese sentence; the detail names the case.
  if (const auto* e = dynamic_cast<const ArchiveError*>(&error)) return {detail, archiveCase(e->errorCase())};
  // The two halves number segments differently: a missing segment with index 1 is 第 2 段 in the
  // sentence but "segment 1 missing" in the detail. The sentence names at most six segments per
  // fault, while the detail lists them all.
  if (const auto* e = dynamic_cast<const ArchiveSegmentsError*>(&error)) return {detail, e->detail()};
  if (const auto* e = dynamic_cast<const ArchiveNotYetError*>(&error)) return {detail, "archive: " + e->detail()};
  if (const auto* e = dynamic_cast<const LocalIntegrityError*>(&error)) return {detail, integrityCase(e->errorCase())};
  // No case is looked up for this type, so the detail repeats its sentence behind an English
  // prefix naming the area.
  if (dynamic_cast<const LocalAudioError*>(&error)) return {detail, "audio: " + detail};
  if (dynamic_cast<const LibraryBusyError*>(&error)) return {detail, "library: another writer holds the lock"};
  if (dynamic_cast<const LocalStoreError*>(&error)) return {detail, "store: " + detail};
  if (dynamic_cast<const CloudLocationError*>(&error)) return {detail, "cloud location: " + detail};
  // From here on what() goes only into the detail, and the user gets a fixed sentence.
  if (dynamic_cast<const JsonDecodingError*>(&error)) return {"数据格式无法读取，已有文件已保留", detail};
  if (dynamic_cast<const std::bad_alloc*>(&error)) return {"内存不足，请关闭其他程序后重试", detail};
  return {"操作未完成，已有文件已保留", detail};
}

// Rethrowing is how the exception behind the pointer is reached; catching it by reference keeps
// its dynamic type, which the casts in the other overload depend on. The pointer must not be null,
// as std::rethrow_exception requires.
UserMessage userMessage(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return userMessage(e);
  } catch (...) {
    // Something thrown that does not derive from std::exception has no what() to quote, so the
    // detail is fixed too.
    return {"操作未完成，已有文件已保留", "unknown error"};
  }
}

}  // namespace sonvella
