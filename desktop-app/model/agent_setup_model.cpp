#include "desktop-app/model/agent_setup_model.h"

#include <QUuid>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <unistd.h>

#include "agent-bridge/access.h"
#include "agent-bridge/catalog.h"
#include "agent-bridge/service.h"
#include "desktop-app/model/library_texts.h"
#include "foundation/files.h"

namespace fs = std::filesystem;

namespace sonvella {
namespace {

QString fromPath(const fs::path& path) { return QString::fromStdString(path.string()); }

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// The message of a failure as the sheet shows it.
QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }
QString describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return describe(e);
  } catch (...) {
    return library_texts::errorText(std::current_exception());
  }
}

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error(text(library_texts::kCannotRead).arg(fromPath(file)).toStdString());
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
  return text(library_texts::kHandoffGuide).arg(fromPath(destination), QString::fromStdString(readme));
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
      executor_(std::move(executor)),
      preparation_(*executor_) {}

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
  chooseAgent(id);
  readGrant();
}

void AgentSetupModel::chooseAgent(const QString& id) {
  if (id == agentID_) return;
  agentID_ = id;
  emit agentIDChanged();
}

void AgentSetupModel::readGrant() {
  const int read = ++grantRead_;
  const auto configuration = setupConfiguration();
  if (!configuration) return setHasGrant(false);
  auto held = std::make_shared<bool>(false);
  executor_->run(
      this, {},
      [stateRoot = configuration->stateRoot, id = agentID_.toStdString(), held](std::stop_token) {
        *held = AgentAccessController(stateRoot).grantOf(id).has_value();
      },
      [this, read, held](std::exception_ptr error) {
        if (read != grantRead_) return;  // another client was chosen, or access changed, meanwhile
        if (error) {
          // A grant file that cannot be read is still there to revoke; the sheet says what is wrong.
          setNotice(describe(error));
          return setHasGrant(true);
        }
        setHasGrant(*held);
      });
}

void AgentSetupModel::setHasGrant(bool held) {
  if (held == hasGrant_) return;
  hasGrant_ = held;
  emit grantChanged();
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

bool AgentSetupModel::noticeIsCopied() const { return notice_ == text(library_texts::kCopied); }

bool AgentSetupModel::canGenerate() const { return wholeLibrary_ || !selectedIDs_.isEmpty(); }

QString AgentSetupModel::scopeNote() const {
  if (wholeLibrary_) return text(library_texts::kWholeLibraryScope);
  return text(library_texts::kSelectionScope).arg(selectedIDs_.size());
}

QString AgentSetupModel::headingTitle() const {
  return text(generated_.isEmpty() ? library_texts::kSetupTitle : library_texts::kGuideReadyTitle);
}

QString AgentSetupModel::headingSubtitle() const {
  return text(generated_.isEmpty() ? library_texts::kSetupSubtitle : library_texts::kGuideReadySubtitle);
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

void AgentSetupModel::open(const QStringList& selectedIDs) {
  ++session_;
  chooseAgent(QStringLiteral("codex"));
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
  // Grants may have changed outside the sheet (the tool's grant and revoke).
  readGrant();
  const auto configuration = setupConfiguration();
  preparation_.open(configuration ? std::optional(configuration->stateRoot) : std::nullopt);
}

void AgentSetupModel::generateGuide() {
  const auto configuration = setupConfiguration();
  if (!configuration) return;
  if (!configuration->executableURL) {
    setNotice(text(library_texts::kToolMissingForGuide));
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
  ++grantRead_;
  setHasGrant(true);
  if (adapter->connection == "stdio") {
    try {
      setGenerated(QString::fromStdString(connectionInstructions(agentID, *configuration, grant)));
      setNotice(text(library_texts::kConnectInClient));
    } catch (const std::exception& error) {
      setNotice(describe(error));
    }
    return;
  }

  const fs::path destination =
      configuration->stateRoot / "handoffs" / QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
  std::optional<std::string> day;
  if (wholeLibrary_) day = briefDayText().toStdString();
  setNotice(text(library_texts::kPreparingHandoff));
  const int session = session_;
  auto guide = std::make_shared<QString>();
  executor_->run(
      this, {},
      [configuration = *configuration, grant, destination, day, guide](std::stop_token) {
        *guide = writeHandoff(configuration, grant, destination, day);
      },
      [this, session, guide](std::exception_ptr error) {
        if (session != session_) return;  // the sheet was closed and opened again meanwhile
        if (error) return setNotice(describe(error));
        setGenerated(*guide);
        setNotice(text(library_texts::kHandoffReady));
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
  setNotice(text(library_texts::kAccessRevoked));
  setGenerated(QString());
  ++grantRead_;
  setHasGrant(false);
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

void AgentSetupModel::copyToPasteboard(const QString& copied) {
  clipboard_.setText(copied);
  setNotice(text(library_texts::kCopied));
  ++copyReaction_;
  emit copyReactionChanged();
}

void AgentSetupModel::prepareModel() {
  const auto configuration = setupConfiguration();
  if (!configuration || !configuration->executableURL) {
    setNotice(text(library_texts::kToolMissing));
    return;
  }
  preparation_.prepare(*configuration->executableURL, configuration->stateRoot, configuration->assetsRoot);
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

}  // namespace sonvella
