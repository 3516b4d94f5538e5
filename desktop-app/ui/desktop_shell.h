#pragma once
// What the library window asks of the desktop beyond the models: the open-at-login switch, the
// file manager, the clipboard, the browser, the file chooser and the setup sheet's model. The
// pieces that need the library are given as functions, so the shell and its tests need none.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWindow>

#include <functional>
#include <optional>

#include "desktop-app/model/agent_setup_model.h"
#include "platform/desktop/login_item.h"
#include "platform/desktop/portal_file_chooser.h"

namespace sonvella {

class DesktopShell : public QObject {
  Q_OBJECT
  // The open-at-login switch; keeps the position the user chose even when the desktop refuses.
  Q_PROPERTY(bool loginEnabled READ loginEnabled WRITE setLoginEnabled NOTIFY loginEnabledChanged)
  // The cloud asks for a browser sign-in.
  Q_PROPERTY(bool signInAvailable READ signInAvailable NOTIFY signInAvailableChanged)

 public:
  struct Hooks {
    std::function<void(const QString&)> showMessage;            // the window's alert
    std::function<QString(const QString& id)> recordFolder;     // empty when the store cannot name it
    std::function<AgentSetupModel*(const QStringList& ids)> createSetupModel;
    std::function<void()> signIn;
    std::function<void(const QString& id, const QString& file)> exportTo;
  };

  static constexpr const char* kHelpURL = "https://sonvella.app/help";
  static constexpr const char* kPrivacyURL = "https://sonvella.app/privacy";

  // `bus` is where the desktop's file chooser portal is looked for.
  DesktopShell(desktop::LoginItem loginItem, Hooks hooks, QDBusConnection bus = QDBusConnection::sessionBus(),
               QObject* parent = nullptr);

  bool loginEnabled() const { return loginEnabled_; }
  void setLoginEnabled(bool enabled);
  bool signInAvailable() const { return signInAvailable_; }
  void setSignInAvailable(bool available);

  Q_INVOKABLE QString recordFolder(const QString& id) const;
  Q_INVOKABLE void reveal(const QString& path) const;
  // Puts the exported file on the clipboard and shows it in the file manager.
  Q_INVOKABLE void shareFile(const QVariant& file) const;
  Q_INVOKABLE void openHelp() const;
  Q_INVOKABLE void openPrivacy() const;
  // The sheet's model, opened for `ids`; null without one. Owned by the app, not by QML.
  Q_INVOKABLE AgentSetupModel* createSetupModel(const QStringList& ids) const;
  Q_INVOKABLE void signIn() const;
  // Asks where to save recording `id`'s export (the desktop portal's chooser when there is one,
  // Qt's dialog when there is none or it fails; a cancel in either ends it), starting in the
  // user's Music folder, or Downloads without one, with `suggestedName`; then exports there.
  // Returns at once: the chooser does not hold up the window or the accessibility bus. A press
  // while the portal's chooser is open is ignored.
  Q_INVOKABLE void chooseExportFile(const QString& id, const QString& suggestedName);
  // The folder the export chooser starts in.
  static QString defaultExportFolder();

  // Sizes and places a window the views open (the setup sheet) over `over`, its frame inside the
  // free area of the screen.
  Q_INVOKABLE void fitWindow(QWindow* window, QWindow* over) const;
  // Qt's own texts (its file dialog, context menus) in Chinese like the rest of the app, from
  // the system's Qt translations. False when they are not installed: Qt then speaks English.
  static bool installQtTranslations();

  // The platform's reduce-motion setting: SONVELLA_REDUCE_MOTION=1/0 when set (tests), else the
  // desktop's animation switch where it has one (GNOME's enable-animations).
  static bool platformReduceMotion();

 signals:
  void loginEnabledChanged();
  void signInAvailableChanged();

 private:
  void openQtFileDialog(const QString& id, const QString& suggestedFile);

  desktop::LoginItem loginItem_;
  Hooks hooks_;
  desktop::PortalFileChooser* chooser_;
  bool loginEnabled_;
  bool signInAvailable_ = false;
};

}  // namespace sonvella
