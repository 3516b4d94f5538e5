#pragma once
// The app shell of SonvellaMac: creates the model once, shows the library window and the tray
// item, and drives the model at the moments the app's life gives: the window's first showing,
// every activation, every 60 seconds while the window is shown, Ctrl+R and the tray's "立即同步",
// and links handed over by later launches.
#include <QObject>
#include <QPointer>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop-app/model/agent_setup_model.h"
#include "desktop-app/model/library_view_model.h"
#include "desktop-app/model/preferences.h"
#include "desktop-app/ui/desktop_shell.h"
#include "desktop-app/ui/periodic_sync.h"
#include "desktop-app/ui/tray_item.h"
#include "platform/desktop/desktop_notifications.h"
#include "platform/desktop/mpris_player.h"
#include "recording-library/phone_store.h"

namespace sonvella {

struct SonvellaMacOptions {
  std::optional<std::filesystem::path> libraryRoot;  // absent: the default library
  std::optional<std::string> cloud;                  // absent: the user's iCloud
  std::optional<QString> settingsFile;               // absent: the app's own settings
  bool tray = true;                                  // false: behave as on a desktop without a tray
  bool minimized = false;                            // start in the tray, the window hidden (login)
};

class SonvellaMacApp : public QObject {
  Q_OBJECT

 public:
  explicit SonvellaMacApp(SonvellaMacOptions options, QObject* parent = nullptr);
  ~SonvellaMacApp() override;

  // Loads the window and shows it. False when the views cannot be loaded.
  bool start();
  // A message from a later launch: "show", or a link to open.
  void handleMessage(const QString& message);
  // Shows the window (again) and brings it to the front as the active window.
  void showWindow();

  LibraryViewModel& model() { return *model_; }

 private:
  QString recordFolder(const QString& id);
  AgentSetupModel* setupModel(const QStringList& ids);
  void windowVisibilityChanged(bool visible);
  void syncFromTray();
  void fitWindow();
  void rememberGeometry();
  bool eventFilter(QObject* watched, QEvent* event) override;
  void reportFrames();
  // The desktop's media controls and the tray follow the player.
  void followPlayer();
  // A desktop notification, or the tray's balloon without a notification service.
  void notify(const QString& kind, const QString& title, const QString& body);
  // Whether the user has the window in front (then the list says it and nothing pops up).
  bool windowActive() const;
  QString recordingTitle(const QString& id) const;

  SonvellaMacOptions options_;
  std::unique_ptr<Preferences> preferences_;
  std::unique_ptr<LibraryViewModel> model_;
  std::unique_ptr<TextClipboard> clipboard_;
  std::unique_ptr<FolderBrowser> browser_;
  std::unique_ptr<AgentSetupModel> setup_;
  std::optional<std::filesystem::path> setupRoot_;
  std::unique_ptr<DesktopShell> shell_;
  std::unique_ptr<TrayItem> tray_;
  std::unique_ptr<desktop::DesktopNotifications> notifications_;
  std::unique_ptr<desktop::MprisPlayer> mpris_;
  QQmlApplicationEngine engine_;
  QPointer<QQuickWindow> window_;
  std::unique_ptr<PeriodicSync> periodicSync_;
  bool started_ = false;
};

}  // namespace sonvella
