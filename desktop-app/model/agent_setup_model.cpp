#include "desktop-app/model/agent_setup_model.h"

#include <QProcess>
#include <QThread>
#include <QUuid>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

#include "agent-bridge/access.h"
#include "agent-bridge/catalog.h"
#include "agent-bridge/service.h"
#include "foundation/files.h"
#include "offline-transcription/speech_model.h"

namespace fs = std::filesystem;

namespace sonvella {
namespace {

const QString kFirstModelStatus = QStringLiteral("首次准备后，可以在本机处理录音。");
const QString kModelReady = QStringLiteral("本机模型已就绪");
const QString kPreparationFailed = QStringLiteral("准备未完成，请检查网络和可用空间后重试。");
const QString kCopied = QStringLiteral("已复制");

QString fromPath(const fs::path& path) { return QString::fromStdString(path.string()); }

// The message of a failure as the sheet shows it.
QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

bool speechModelReady(const fs::path& stateRoot) { return LocalSpeechModel(stateRoot).status().ready; }

// Runs `work` on the executor and hands its result to `done` on `owner`'s thread; work that
// failed hands over an empty result. Once the owner is gone the result is dropped.
template <class Work, class Done>
void runDetached(QObject* owner, WorkExecutor& executor, Work work, Done done) {
  using Result = decltype(work());
  auto result = std::make_shared<Result>();
  executor.run(
      owner, {}, [work = std::move(work), result](std::stop_token) { *result = work(); },
      [result, done = std::move(done)](std::exception_ptr) { done(*result); });
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("无法读取 " + file.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the handoff folder for the grant's client and returns the guide that leads to it.
QString writeHandoff(const BridgeConfiguration& configuration, const BridgeGrant& grant, const fs::path& destination,
                     const std::optional<std::string>& day) {
  fs::path credential = grant.credentialPath;
  if (credential.is_relative()) credential = configuration.stateRoot / credential;
  BridgeService service(configuration, grant.clientID, credential);
  // The export makes only the new folder itself; "handoffs" is private state like the rest.
  files::createDirectories(destination.parent_path(), 0700);
  service.exportHandoff(destination, day);
  const std::string readme = readText(destination / "README.md");
  return QStringLiteral("请在此电脑的本地项目中读取材料包：\n") + fromPath(destination) +
         QStringLiteral("\n\n先读取该目录的 README.md 和 skills/daily-audio-brief/SKILL.md，再按以下指引完成任务。\n\n") +
         QString::fromStdString(readme);
}

}  // namespace

AppInstallation AppInstallation::current() {
  AppInstallation installation;
  std::error_code ec;
  const fs::path binFolder = files::currentExecutable().parent_path();
  const fs::path agent = binFolder / "SonvellaAgent";
  if (fs::is_regular_file(agent, ec) && ::access(agent.c_str(), X_OK) == 0) installation.agentExecutable = agent;
  const fs::path resources = binFolder.parent_path() / "Resources";
  if (fs::is_directory(resources, ec)) installation.resources = resources;
  return installation;
}

AgentSetupModel::AgentSetupModel(std::optional<fs::path> libraryRoot, AppInstallation installation,
                                 TextClipboard& clipboard, FolderBrowser& browser,
                                 std::shared_ptr<WorkExecutor> executor, QObject* parent)
    : QObject(parent),
      libraryRoot_(std::move(libraryRoot)),
      installation_(std::move(installation)),
      clipboard_(clipboard),
      browser_(browser),
      agentID_(QStringLiteral("codex")),
      briefDate_(QDate::currentDate()),
      modelStatus_(kFirstModelStatus),
      executor_(executor ? std::move(executor) : makeThreadPoolExecutor(QThread::idealThreadCount())) {}

AgentSetupModel::~AgentSetupModel() { executor_->waitForDone(); }

QVariantList AgentSetupModel::clients() const {
  QVariantList list;
  for (const AgentAdapter& adapter : agentCatalog()) {
    if (!adapter.firstRelease) continue;
    list.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(adapter.id)},
                            {QStringLiteral("name"), QString::fromStdString(adapter.name)}});
  }
  return list;
}

void AgentSetupModel::setAgentID(const QString& id) {
  if (id == agentID_) return;
  agentID_ = id;
  emit agentIDChanged();
  emit grantChanged();
}

bool AgentSetupModel::hasGrant() const {
  const auto configuration = setupConfiguration();
  if (!configuration) return false;
  try {
    for (const auto& grant : AgentAccessController(configuration->stateRoot).grants())
      if (grant.clientID == agentID_.toStdString()) return true;
  } catch (const std::exception&) {
  }
  return false;
}

void AgentSetupModel::setWholeLibrary(bool on) {
  if (on == wholeLibrary_) return;
  wholeLibrary_ = on;
  emit wholeLibraryChanged();
  emit scopeChanged();
}

void AgentSetupModel::setBriefDate(const QDate& date) {
  if (!date.isValid() || date == briefDate_) return;
  briefDate_ = date;
  emit briefDateChanged();
}

bool AgentSetupModel::noticeIsCopied() const { return notice_ == kCopied; }

bool AgentSetupModel::canGenerate() const { return wholeLibrary_ || !selectedIDs_.isEmpty(); }

QString AgentSetupModel::scopeNote() const {
  if (wholeLibrary_) return QStringLiteral("此应用可以按任务读取已有和新增录音。你可以随时撤销。");
  return QStringLiteral("只授权当前选中的 %1 段录音。").arg(selectedIDs_.size());
}

QString AgentSetupModel::headingTitle() const {
  return generated_.isEmpty() ? QStringLiteral("交给你选的应用") : QStringLiteral("连接指引已备好");
}

QString AgentSetupModel::headingSubtitle() const {
  return generated_.isEmpty() ? QStringLiteral("选择应用和可读取的录音。") : QStringLiteral("复制后，前往所选应用完成连接。");
}

std::optional<BridgeConfiguration> AgentSetupModel::setupConfiguration() const {
  if (!libraryRoot_) return std::nullopt;
  BridgeConfiguration configuration;
  configuration.libraryRoot = *libraryRoot_;
  configuration.stateRoot = *libraryRoot_ / "agent";
  configuration.assetsRoot = installation_.resources;
  configuration.executableURL = installation_.agentExecutable;
  return configuration;
}

QString AgentSetupModel::briefDayText() const { return briefDate_.toString(QStringLiteral("yyyy-MM-dd")); }

QString AgentSetupModel::modelDownloadText() {
  return QStringLiteral("首次准备约需下载 %1，之后可离线处理录音。").arg(downloadSizeText(speechModelDownloadBytes()));
}

QString AgentSetupModel::downloadSizeText(qint64 bytes) {
  if (bytes < 999'500'000) return QStringLiteral("%1 MB").arg(qRound64(bytes / 1e6));
  return QStringLiteral("%1 GB").arg(bytes / 1e9, 0, 'f', 1);
}

void AgentSetupModel::open(const QStringList& selectedIDs) {
  ++session_;
  setAgentID(QStringLiteral("codex"));
  setWholeLibrary(false);
  setBriefDate(QDate::currentDate());
  if (selectedIDs_ != selectedIDs) {
    selectedIDs_ = selectedIDs;
    emit selectedIDsChanged();
    emit scopeChanged();
  }
  setGenerated(QString());
  setNotice(QString());
  if (copyReaction_ != 0) {
    copyReaction_ = 0;
    emit copyReactionChanged();
  }
  // A preparation outlives the sheet (the tool keeps downloading): reopened, the sheet shows it.
  if (preparing_) return;
  setModelStatus(kFirstModelStatus);
  loadModelStatus();
}

void AgentSetupModel::generateGuide() {
  const auto configuration = setupConfiguration();
  if (!configuration) return;
  if (!configuration->executableURL) {
    setNotice(QStringLiteral("配套工具尚未安装完整，请重新安装应用"));
    return;
  }
  const std::string agentID = agentID_.toStdString();
  std::set<std::string> ids;
  if (!wholeLibrary_) {
    for (const QString& id : selectedIDs_) ids.insert(id.toStdString());
  }
  BridgeGrant grant;
  const AgentAdapter* adapter = nullptr;
  try {
    grant = AgentAccessController(configuration->stateRoot).grant(agentID, wholeLibrary_, ids);
    adapter = &lookupAgentAdapter(agentID);
  } catch (const std::exception& error) {
    setNotice(describe(error));
    return;
  }
  emit grantChanged();
  if (adapter->connection == "stdio") {
    try {
      setGenerated(QString::fromStdString(connectionInstructions(agentID, *configuration, grant)));
      setNotice(QStringLiteral("请在所选应用中完成连接并确认访问。"));
    } catch (const std::exception& error) {
      setNotice(describe(error));
    }
    return;
  }

  const fs::path destination =
      configuration->stateRoot / "handoffs" / QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
  std::optional<std::string> day;
  if (wholeLibrary_) day = briefDayText().toStdString();
  setNotice(QStringLiteral("正在准备连接材料…"));
  struct Outcome {
    QString guide;
    QString error;
  };
  const int session = session_;
  runDetached(
      this, *executor_,
      [configuration = *configuration, grant, destination, day] {
        Outcome outcome;
        try {
          outcome.guide = writeHandoff(configuration, grant, destination, day);
        } catch (const std::exception& error) {
          outcome.error = describe(error);
        }
        return outcome;
      },
      [this, session](const Outcome& outcome) {
        if (session != session_) return;  // the sheet was closed and opened again meanwhile
        if (outcome.error.isEmpty()) {
          setGenerated(outcome.guide);
          setNotice(QStringLiteral("材料已备好，请在所选应用中确认访问。"));
        } else {
          setNotice(outcome.error);
        }
      });
}

void AgentSetupModel::revokeAccess() {
  if (const auto configuration = setupConfiguration()) {
    try {
      AgentAccessController(configuration->stateRoot).revoke(agentID_.toStdString());
    } catch (const std::exception& error) {
      setNotice(describe(error));
      return;
    }
  }
  setNotice(QStringLiteral("已撤销访问"));
  setGenerated(QString());
  emit grantChanged();
}

void AgentSetupModel::openBriefSkill() {
  if (!installation_.resources) return;
  browser_.openFolder(*installation_.resources / "skills" / "daily-audio-brief");
}

void AgentSetupModel::copyGuide() { copyToPasteboard(generated_); }

void AgentSetupModel::copyBriefTask() {
  std::vector<std::string> ids;
  for (const QString& id : selectedIDs_) ids.push_back(id.toStdString());
  copyToPasteboard(QString::fromStdString(briefTaskText(ids, briefDayText().toStdString())));
}

void AgentSetupModel::copyToPasteboard(const QString& text) {
  clipboard_.setText(text);
  setNotice(kCopied);
  ++copyReaction_;
  emit copyReactionChanged();
}

void AgentSetupModel::loadModelStatus() {
  const auto configuration = setupConfiguration();
  if (!configuration) return;
  const int session = session_;
  runDetached(
      this, *executor_, [stateRoot = configuration->stateRoot] { return speechModelReady(stateRoot); },
      [this, session](bool ready) {
        // A preparation started meanwhile owns the status line until it ends.
        if (session != session_ || preparing_) return;
        setModelStatus(ready ? kModelReady : modelDownloadText());
      });
}

void AgentSetupModel::prepareModel() {
  const auto configuration = setupConfiguration();
  if (!configuration || !configuration->executableURL) {
    setNotice(QStringLiteral("配套工具尚未安装完整"));
    return;
  }
  setPreparing(true);
  setModelStatus(QStringLiteral("正在下载并校验本机模型…"));

  // The tool runs as a child of the app with its output discarded; the model it installed is then
  // verified off the main thread. A process that cannot start, or ends otherwise than with 0, failed.
  auto* process = new QProcess(this);
  process->setProgram(fromPath(*configuration->executableURL));
  process->setArguments({QStringLiteral("prepare-model"), QStringLiteral("--state"), fromPath(configuration->stateRoot),
                         QStringLiteral("--assets"),
                         configuration->assetsRoot ? fromPath(*configuration->assetsRoot) : QString()});
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  auto finish = [this, process](bool ready) {
    process->deleteLater();
    setPreparing(false);
    setModelStatus(ready ? kModelReady : kPreparationFailed);
    if (ready) emit modelPrepared();
  };
  connect(process, &QProcess::errorOccurred, this, [process, finish](QProcess::ProcessError error) {
    if (error == QProcess::FailedToStart) finish(false);
  });
  connect(process, &QProcess::finished, this,
          [this, finish, stateRoot = configuration->stateRoot](int exitCode, QProcess::ExitStatus status) {
            if (status != QProcess::NormalExit || exitCode != 0) return finish(false);
            runDetached(this, *executor_, [stateRoot] { return speechModelReady(stateRoot); }, finish);
          });
  process->start();
}

void AgentSetupModel::setGenerated(const QString& text) {
  if (text == generated_) return;
  generated_ = text;
  emit generatedChanged();
}

void AgentSetupModel::setNotice(const QString& text) {
  if (text == notice_) return;
  notice_ = text;
  emit noticeChanged();
}

void AgentSetupModel::setModelStatus(const QString& text) {
  if (text == modelStatus_) return;
  modelStatus_ = text;
  emit modelStatusChanged();
}

void AgentSetupModel::setPreparing(bool on) {
  if (on == preparing_) return;
  preparing_ = on;
  emit preparingChanged();
}

}  // namespace sonvella
