#pragma once
// The desktop's own "save as" chooser through the XDG desktop portal
// (org.freedesktop.portal.FileChooser), with the desktop's bookmarks and recent places, also for
// an app outside a sandbox. The portal answers later, on the request object it names, so nothing
// waits for the user in a nested loop. Without a portal, or when it fails, the caller shows its
// own dialog; a cancel in the portal's chooser is the user's answer and ends there.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QDBusServiceWatcher;
class QWindow;

namespace sonvella::desktop {

class PortalFileChooser : public QObject {
  Q_OBJECT

 public:
  struct SaveRequest {
    QString parentWindow;   // the portal's window handle ("x11:<id>"), empty when there is none
    QString title;
    QString currentName;    // the suggested file name
    QString currentFolder;  // where the chooser starts
    QString filterName;     // with its glob patterns, the only type offered
    QStringList patterns;
    QString acceptLabel;
  };
  enum class Outcome { chosen, cancelled, unavailable };
  struct SaveAnswer {
    Outcome outcome;
    QString file;  // the chosen local file, for `chosen`
  };

  explicit PortalFileChooser(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  // A chooser still open is closed: its answer would reach nobody.
  ~PortalFileChooser() override;

  // Asks the portal; `answered` runs once, later, from the event loop. False (and `answered`
  // never runs) while an earlier chooser is still open.
  bool saveFile(const SaveRequest& request, std::function<void(const SaveAnswer&)> answered);
  bool pending() const { return static_cast<bool>(answered_); }

  // The portal's name for `window`, so its chooser sits on top of it (X11 only; Wayland would
  // need an exported surface handle).
  static QString windowHandle(const QWindow* window);

 private slots:
  void responded(uint response, const QVariantMap& results);

 private:
  void follow(const QString& requestPath);
  void finish(const SaveAnswer& answer);

  QDBusConnection bus_;
  QDBusServiceWatcher* portalWatcher_;
  QString requestPath_;
  std::function<void(const SaveAnswer&)> answered_;
};

}  // namespace sonvella::desktop
