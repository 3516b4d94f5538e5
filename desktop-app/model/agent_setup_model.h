#pragma once
// The state and actions of the "连接 AI" sheet: grant a chosen client access to the library (or the
// selected recording), hand it connection instructions or a prepared handoff folder, revoke it,
// and, through its part `preparation`, prepare the local speech model with SonvellaAgent. Lives on
// the main thread; reading and writing the state folder's files off the grant and revoke actions
// runs on the work executor and returns before any property changes.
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
#include "desktop-app/model/speech_model_preparation.h"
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
  Q_PROPERTY(int copyReaction READ copyReaction NOTIFY copyReactionChanged)
  // The chosen client holds a grant: only then is there anything to revoke. Read from the client's
  // grant file on the executor when the sheet opens and the client changes; false until then.
  Q_PROPERTY(bool hasGrant READ hasGrant NOTIFY grantChanged)
  Q_PROPERTY(SpeechModelPreparation* preparation READ preparation CONSTANT)
  // Derived texts and states the sheet shows.
  Q_PROPERTY(bool canGenerate READ canGenerate NOTIFY scopeChanged)
  Q_PROPERTY(QString scopeNote READ scopeNote NOTIFY scopeChanged)
  Q_PROPERTY(QString headingTitle READ headingTitle NOTIFY generatedChanged)
  Q_PROPERTY(QString headingSubtitle READ headingSubtitle NOTIFY generatedChanged)
  Q_PROPERTY(bool briefPose READ briefPose NOTIFY generatedChanged)

 public:
  // `libraryRoot` is the open library's folder (absent when the library could not be opened);
  // `clipboard` and `browser` must outlive the model. File work runs on `executor`, which the
  // model waits for when it goes, so give it one that runs nothing long of anyone else's.
  AgentSetupModel(std::optional<std::filesystem::path> libraryRoot, AppInstallation installation,
                  TextClipboard& clipboard, FolderBrowser& browser, std::shared_ptr<WorkExecutor> executor,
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
  int copyReaction() const { return copyReaction_; }
  bool canGenerate() const;
  bool hasGrant() const { return hasGrant_; }
  SpeechModelPreparation* preparation() { return &preparation_; }
  QString scopeNote() const;
  QString headingTitle() const;
  QString headingSubtitle() const;
  bool briefPose() const { return !generated_.isEmpty(); }

  // The folders and tool the bridge works with; absent without a library.
  std::optional<BridgeConfiguration> setupConfiguration() const;
  // "yyyy-MM-dd" of briefDate.
  QString briefDayText() const;

  // Each time the sheet opens: the state starts afresh for the window's current selection (one
  // id or none), and the model status is read.
  Q_INVOKABLE void open(const QStringList& selectedIDs);
  Q_INVOKABLE void generateGuide();
  Q_INVOKABLE void revokeAccess();
  Q_INVOKABLE void openBriefSkill();
  Q_INVOKABLE void copyGuide();
  Q_INVOKABLE void copyBriefTask();
  // Starts the model preparation, or says that the tool is missing.
  Q_INVOKABLE void prepareModel();

 signals:
  void agentIDChanged();
  void wholeLibraryChanged();
  void briefDateChanged();
  void selectedIDsChanged();
  void generatedChanged();
  void noticeChanged();
  void copyReactionChanged();
  void scopeChanged();
  void grantChanged();

 private:
  void setGenerated(const QString& text);
  void setNotice(const QString& text);
  void chooseAgent(const QString& id);
  // Reads whether the chosen client holds a grant, on the executor.
  void readGrant();
  void setHasGrant(bool held);
  void copyToPasteboard(const QString& copied);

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
  int copyReaction_ = 0;
  bool hasGrant_ = false;
  int session_ = 0;
  // Rises with every read and every change of the grant state; an older read's result is dropped.
  int grantRead_ = 0;
  // File work of this sheet (handoff folders, grant and model checks); waited for when the model
  // goes, so no job outlives what it reports to. Late results of an earlier opening are dropped by
  // `session_`.
  std::shared_ptr<WorkExecutor> executor_;
  SpeechModelPreparation preparation_;
};

}  // namespace sonvella
