#pragma once
// Every status text the library window and the tray show, in one table. "%1" stands for the
// cloud's name ("iCloud", "本地云端 cloud.sqlite"), so a local cloud is never called iCloud.
// Errors reach the user through userMessage() and the few cases below that add a way on.
#include <QString>
#include <QStringList>

#include <cstdint>
#include <exception>
#include <vector>

namespace sonvella {

struct LocalRecordingSummary;

namespace library_texts {
inline constexpr const char* kCloudOff = "自动接收已关闭";
inline constexpr const char* kSyncing = "正在与 %1 同步";
inline constexpr const char* kSynced = "已与 %1 同步";
inline constexpr const char* kSyncPaused = "同步已暂停，稍后继续";
inline constexpr const char* kCloudPaused = "自动接收已暂停";
inline constexpr const char* kCloudPausing = "正在暂停接收";
inline constexpr const char* kSignInNeeded = "请登录 iCloud 以接收录音";
inline constexpr const char* kNoWebAccess = "此 iCloud 账号未开启网页访问，无法在这台电脑接收录音";
inline constexpr const char* kNotConfigured =
    "这个版本未配置 iCloud 访问，无法接收 iCloud 录音。可用 --cloud 启动，从本地云端接收。";
inline constexpr const char* kLibraryBusy = "录音库正被其他程序使用，稍后自动重试";
inline constexpr const char* kCannotOpen = "无法打开录音库，请检查可用空间后重试";
inline constexpr const char* kCleanupFailed = "部分已删除录音的转写副本尚未清理，请检查磁盘权限后重试。";
inline constexpr const char* kNotSynced = "这条录音尚未同步到此设备";
inline constexpr const char* kBadLink = "无法打开这个链接";
inline constexpr const char* kWaitForOperation = "请等待当前操作完成";
inline constexpr const char* kReleaseNeedsCloud = "请先开启 iCloud 并完成备份";
inline constexpr const char* kDownloadNeedsCloud = "请先开启 iCloud";
inline constexpr const char* kReleaseRefused = "尚未确认完整的 iCloud 备份，本机录音已保留。";
// Transcripts made ahead on this computer: a recording's line, and today's share ("%1" percent).
inline constexpr const char* kTranscriptReady = "转写已就绪";
inline constexpr const char* kTranscriptWaiting = "正在等待本机转写";
inline constexpr const char* kTodayTranscribed = "今天的录音已转写 %1%";
// "N 条录音未能接收"
inline constexpr const char* kReceiveFailures = "%1 条录音未能接收";

// The notification of recordings a sync brought: "收到 2 段新录音", the titles below.
QString arrivedTitle(qsizetype count);
QString arrivedBody(const QStringList& titles);

// A status text with the cloud's name in place of "%1".
inline QString withCloud(const char* text, const QString& cloudName) { return QString::fromUtf8(text).arg(cloudName); }

// What a person reads for a failure; empty for a cancellation, which is never shown.
QString errorText(std::exception_ptr error);

// The short form of a status for the tray's first line.
QString shortStatus(const QString& status);

// A recording still arriving: what has come and which segments are missing, by their number in
// the recording ("已收到 1/3 段，还差第 2、3 段"); empty once it is complete.
QString receivingText(const LocalRecordingSummary& recording);
}  // namespace library_texts

}  // namespace sonvella
