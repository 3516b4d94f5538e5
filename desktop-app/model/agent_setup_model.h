#pragma once
// The state and actions of the "连接 AI" sheet: grant a chosen client access to the library (or the
// selected recording), hand it connection instructions or a prepared handoff folder, revoke it,
// and prepare the local speech model through SonvellaAgent. Lives on the main thread; file and
// process work runs on the thread pool and returns before any property changes.
#include <QDate>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <filesystem>
#include <memory>
#include <optional>

#include "agent-bridge/bridge_configuration.h"
#include "desktop-app/model/desktop_services.h"
#include "desktop-app/model/work_executor.h"

namespace sonvella {

// Where the app's companion files are. The installed layout: SonvellaAgent beside the app's own
// real executable and the resources in "Resources" next to that folder.
struct AppInstallation {
  std::optional<std::filesystem::path> agentExecutable;  // absent: not installed
  std::optional<std::filesystem::path> resources;        // absent: the app has no resources folder

  // Found from the running executable's real location.
  static AppInstallation current();
};

class AgentSetupModel : public QObject {
  Q_OBJECT
  // The clients offered, in catalog order: maps with "id" and "name".
  Q_PROPERTY(QVariantList clients READ clients CONSTANT)
  Q_PROPERTY(QString agentID READ agentID WRITE setAgentID NOTIFY agentIDChanged)
  Q_PROPERTY(bool wholeLibrary READ wholeLibrary WRITE setWholeLibrary NOTIFY wholeLibraryChanged)
  Q_PROPERTY(QDate briefDate READ briefDate WRITE setBriefDate NOTIFY briefDateChanged)
  Q_PROPERTY(QStringList selectedIDs READ selectedIDs NOTIFY selectedIDsChanged)
  Q_PROPERTY(QString generated READ generated NOTIFY generatedChanged)
  Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)  // empty: none
  Q_PROPERTY(bool noticeIsCopied READ noticeIsCopied NOTIFY noticeChanged)
  Q_PROPERTY(bool preparing READ preparing NOTIFY preparingChanged)
  Q_PROPERTY(int copyReaction READ copyReaction NOTIFY copyReactionChanged)
  Q_PROPERTY(QString modelStatus READ modelStatus NOTIFY modelStatusChanged)
  // The chosen client holds a grant: only then is there anything to revoke.
  Q_PROPERTY(bool hasGrant READ hasGrant NOTIFY grantChanged)
  // Derived texts and states the sheet shows.
  Q_PROPERTY(bool canGenerate READ canGenerate NOTIFY scopeChanged)
  Q_PROPERTY(QString scopeNote READ scopeNote NOTIFY scopeChanged)
  Q_PROPERTY(QString headingTitle READ headingTitle NOTIFY generatedChanged)
  Q_PROPERTY(QString headingSubtitle READ headingSubtitle NOTIFY generatedChanged)
  Q_PROPERTY(bool briefPose READ briefPose NOTIFY generatedChanged)

 public:
  // `libraryRoot` is the open library's folder (absent when the library could not be opened);
  // `clipboard` and `browser` must outlive the model. File work runs on `executor` (absent: a pool
  // of the model's own), which the model waits for when it goes.
  AgentSetupModel(std::optional<std::filesystem::path> libraryRoot, AppInstallation installation,
                  TextClipboard& clipboard, FolderBrowser& browser, std::shared_ptr<WorkExecutor> executor = nullptr,
                  QObject* parent = nullptr);
  ~AgentSetupModel() override;

  QVariantList clients() const;
  QString agentID() const { return agentID_; }
  void setAgentID(const QString& id);
  bool wholeLibrary() const { return wholeLibrary_; }
  void setWholeLibrary(bool on);
  QDate briefDate() const { return briefDate_; }
  void setBriefDate(const QDate& date);
  QStringList selectedIDs() const { return selectedIDs_; }
  QString generated() const { return generated_; }
  QString notice() const { return notice_; }
  bool noticeIsCopied() const;
  bool preparing() const { return preparing_; }
  int copyReaction() const { return copyReaction_; }
  QString modelStatus() const { return modelStatus_; }
  bool canGenerate() const;
  bool hasGrant() const;
  QString scopeNote() const;
  QString headingTitle() const;
  QString headingSubtitle() const;
  bool briefPose() const { return !generated_.isEmpty(); }

  // The folders and tool the bridge works with; absent without a library.
  std::optional<BridgeConfiguration> setupConfiguration() const;
  // "yyyy-MM-dd" of briefDate.
  QString briefDayText() const;
  // "首次准备约需下载 …，之后可离线处理录音。" with the real download size of the model.
  static QString modelDownloadText();
  // A download size for people: decimal units, whole megabytes below a gigabyte.
  static QString downloadSizeText(qint64 bytes);

  // Each time the sheet opens: the state starts afresh for the window's current selection (one
  // id or none), and the model status is read.
  Q_INVOKABLE void open(const QStringList& selectedIDs);
  Q_INVOKABLE void generateGuide();
  Q_INVOKABLE void revokeAccess();
  Q_INVOKABLE void openBriefSkill();
  Q_INVOKABLE void copyGuide();
  Q_INVOKABLE void copyBriefTask();
  Q_INVOKABLE void loadModelStatus();
  Q_INVOKABLE void prepareModel();

 signals:
  void agentIDChanged();
  void wholeLibraryChanged();
  void briefDateChanged();
  void selectedIDsChanged();
  void generatedChanged();
  void noticeChanged();
  void preparingChanged();
  void copyReactionChanged();
  void modelStatusChanged();
  void scopeChanged();
  void grantChanged();
  // A preparation ended with the model installed and verified.
  void modelPrepared();

 private:
  void setGenerated(const QString& text);
  void setNotice(const QString& text);
  void setModelStatus(const QString& text);
  void setPreparing(bool on);
  void copyToPasteboard(const QString& text);

  std::optional<std::filesystem::path> libraryRoot_;
  AppInstallation installation_;
  TextClipboard& clipboard_;
  FolderBrowser& browser_;

  QString agentID_;
  bool wholeLibrary_ = false;
  QDate briefDate_;
  QStringList selectedIDs_;
  QString generated_;
  QString notice_;
  bool preparing_ = false;
  int copyReaction_ = 0;
  QString modelStatus_;
  int session_ = 0;
  // File work of this sheet (handoff folders, model checks); waited for when the model goes, so no
  // job outlives what it reports to. Late results of an earlier opening are dropped by `session_`.
  std::shared_ptr<WorkExecutor> executor_;
};

}  // namespace sonvella
