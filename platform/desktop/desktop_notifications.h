#pragma once
// Desktop notifications through org.freedesktop.Notifications. A notification of a kind replaces
// the one of the same kind still shown, so a desktop never piles up one per sync. Where no
// notification service is on the bus the caller's fallback shows the text instead.
#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

namespace sonvella::desktop {

class DesktopNotifications : public QObject {
  Q_OBJECT

 public:
  DesktopNotifications(QString appName, QString iconName, QString desktopEntry,
                       QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // A service owns the name or the bus can start one.
  bool serviceAvailable() const;
  // Shows `title` and `body`; `fallback` runs instead when no service is there or it refuses.
  void notify(const QString& kind, const QString& title, const QString& body, std::function<void()> fallback = {});

 private:
  QString appName_;
  QString iconName_;
  QString desktopEntry_;
  QDBusConnection bus_;
  QHash<QString, uint> shown_;  // the service's id of each kind's last notification
  QSet<QString> inFlight_;
  QHash<QString, std::function<void()>> waiting_;
};

}  // namespace sonvella::desktop
