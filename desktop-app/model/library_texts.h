#pragma once
// Every status text the library window, the setup sheet and the tray show, in one table. In the
// cloud's texts "%1" stands for its name ("iCloud", "本地云端 cloud.sqlite"), so a local cloud is
// never called iCloud.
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
// The build has no iCloud access: receiving is switched off, and the user is told what still works
// and where a build that receives comes from.
inline constexpr const char* kNotConfigured =
    "这个版本未配置 iCloud 访问，自动接收已关闭。已有的录音仍可回听和导出；要接收新录音，请安装正式发布的版本。";
inline constexpr const char* kLibraryBusy = "录音库正被其他程序使用，稍后自动重试";
inline constexpr const char* kCannotOpen = "无法打开录音库，请检查可用空间后重试";
inline constexpr const char* kCleanupFailed = "部分已删除录音的转写副本尚未清理，请检查磁盘权限后重试。";
inline constexpr const char* kNotSynced = "这条录音尚未同步到此设备";
inline constexpr const char* kBadLink = "无法打开这个链接";
inline constexpr const char* kWaitForOperation = "请等待当前操作完成";
// A link to a recording that cannot play yet: it is selected, and this says what it needs.
inline constexpr const char* kLinkReleased = "这段录音的本机副本已释放，请先点“下载到本机”，再播放。";
inline constexpr const char* kLinkArriving = "这段录音还没有接收完整，收齐后才能播放。";
// Transcripts made ahead on this computer: a recording's line, and today's share ("%1" percent).
inline constexpr const char* kTranscriptReady = "转写已就绪";
inline constexpr const char* kTranscriptWaiting = "正在等待本机转写";
inline constexpr const char* kTodayTranscribed = "今天的录音已转写 %1%";
// A row's title for a recording without a title of its own, under its day's header and beside its time.
inline constexpr const char* kUntitled = "未命名录音";
// "N 条录音未能接收"
inline constexpr const char* kReceiveFailures = "%1 条录音未能接收";

// Every text that names the cloud recordings come from and released audio stays in: the user's
// iCloud, or "云端" for any other cloud (a local database file, a server given by address).
struct CloudWording {
  bool iCloud;
  const char* receiveSwitch;
  const char* saved;           // a released recording's state in the detail
  const char* releasedStatus;  // a released recording's row
  const char* emptyMessage;    // the detail of an empty library
  const char* releaseQuestion;
  const char* signIn;
  const char* signInNeeded;
  const char* noWebAccess;
  const char* releaseNeedsCloud;
  const char* downloadNeedsCloud;
  const char* releaseRefused;
};
inline constexpr CloudWording kICloudWording{
    true,
    "自动接收 iCloud 录音",
    "已存 iCloud",
    "已存 iCloud · 本机副本已释放",
    "在手表上开始录音。开启 iCloud 接收后，就能在这里回听。",
    "这段录音的音频文件会从这台电脑删除，iCloud 中的完整备份保留，随时可以再下载到本机。",
    "登录 iCloud",
    "请登录 iCloud 以接收录音",
    "此 iCloud 账号未开启网页访问，无法在这台电脑接收录音",
    "请先开启 iCloud 并完成备份",
    "请先开启 iCloud",
    "尚未确认完整的 iCloud 备份，本机录音已保留。",
};
inline constexpr CloudWording kOtherCloudWording{
    false,
    "自动接收云端录音",
    "已存云端",
    "已存云端 · 本机副本已释放",
    "在手表上开始录音。开启云端接收后，就能在这里回听。",
    "这段录音的音频文件会从这台电脑删除，云端的完整备份保留，随时可以再下载到本机。",
    "登录云端账号",
    "请登录云端账号以接收录音",
    "此云端账号未开启网页访问，无法在这台电脑接收录音",
    "请先开启自动接收并完成云端备份",
    "请先开启自动接收",
    "尚未确认完整的云端备份，本机录音已保留。",
};
inline const CloudWording& cloudWording(bool iCloud) { return iCloud ? kICloudWording : kOtherCloudWording; }
// Another cloud's data cannot be used (not a cloud database of this app, another version).
inline constexpr const char* kCloudUnusable =
    "无法使用这个云端：它不是“今天的声音”的云端数据，或版本不同，自动接收已关闭。已有的录音仍保存在本机。";
// A text made for the user's iCloud (the archive's errors), said of another cloud: "iCloud"
// becomes "云端". Unchanged for iCloud.
QString forCloud(const QString& text, bool iCloud);
// The setup sheet "连接 AI": its heading, scope notes, notices and the local speech model's line.
inline constexpr const char* kSetupTitle = "交给你选的应用";
inline constexpr const char* kSetupSubtitle = "选择应用和可读取的录音。";
inline constexpr const char* kGuideReadyTitle = "连接指引已备好";
inline constexpr const char* kGuideReadySubtitle = "复制后，前往所选应用完成连接。";
inline constexpr const char* kWholeLibraryScope = "此应用可以按任务读取已有和新增录音。你可以随时撤销。";
inline constexpr const char* kSelectionScope = "只授权当前选中的 %1 段录音。";  // "%1": how many
inline constexpr const char* kToolMissingForGuide = "配套工具尚未安装完整，请重新安装应用";
inline constexpr const char* kToolMissing = "配套工具尚未安装完整";
inline constexpr const char* kConnectInClient = "请在所选应用中完成连接并确认访问。";
inline constexpr const char* kPreparingHandoff = "正在准备连接材料…";
inline constexpr const char* kHandoffReady = "材料已备好，请在所选应用中确认访问。";
// "%1": the handoff folder, "%2": its README.
inline constexpr const char* kHandoffGuide =
    "请在此电脑的本地项目中读取材料包：\n%1\n\n先读取该目录的 README.md 和 skills/daily-audio-brief/SKILL.md，"
    "再按以下指引完成任务。\n\n%2";
inline constexpr const char* kCannotRead = "无法读取 %1";
inline constexpr const char* kAccessRevoked = "已撤销访问";
inline constexpr const char* kCopied = "已复制";
inline constexpr const char* kModelFirstStatus = "首次准备后，可以在本机处理录音。";
inline constexpr const char* kModelDownload = "首次准备约需下载 %1，之后可离线处理录音。";  // "%1": the size
inline constexpr const char* kModelPreparing = "正在下载并校验本机模型…";
inline constexpr const char* kModelReady = "本机模型已就绪";
inline constexpr const char* kModelPreparationFailed = "准备未完成，请检查网络和可用空间后重试。";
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
