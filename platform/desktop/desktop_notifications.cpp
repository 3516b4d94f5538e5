#include "platform/desktop/desktop_notifications.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QVariantMap>

namespace sonvella::desktop {

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
}

DesktopNotifications::DesktopNotifications(QString appName, QString iconName, QString desktopEntry, QDBusConnection bus,
                                           QObject* parent)
    : QObject(parent),
      appName_(std::move(appName)),
      iconName_(std::move(iconName)),
      desktopEntry_(std::move(desktopEntry)),
      bus_(std::move(bus)) {}

bool DesktopNotifications::serviceAvailable() const {
  if (!bus_.isConnected() || !bus_.interface()) return false;
  QDBusConnectionInterface* daemon = bus_.interface();
  if (daemon->isServiceRegistered(kService)) return true;
  const QDBusReply<QStringList> activatable = daemon->activatableServiceNames();
  return activatable.isValid() && activatable.value().contains(kService);
}

void DesktopNotifications::notify(const QString& kind, const QString& title, const QString& body,
                                  std::function<void()> fallback) {
  // One call per kind at a time: the next replaces what the service answered for the last, so it
  // waits for that answer (only the newest waiting one is kept).
  if (inFlight_.contains(kind)) {
    waiting_.insert(kind, [this, kind, title, body, fallback] { notify(kind, title, body, fallback); });
    return;
  }
  if (!serviceAvailable()) {
    if (fallback) fallback();
    return;
  }
  inFlight_.insert(kind);
  QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/Notifications"), kService,
                                                     QStringLiteral("Notify"));
  QVariantMap hints{{QStringLiteral("desktop-entry"), desktopEntry_}};
  call << appName_ << shown_.value(kind, 0u) << iconName_ << title << body << QStringList() << hints << -1;
  // Answered later: a slow service never holds up the window.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, kind, fallback](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    inFlight_.remove(kind);
    const QDBusPendingReply<uint> reply = *done;
    if (reply.isError()) {
      if (fallback) fallback();
    } else {
      shown_.insert(kind, reply.value());
    }
    if (auto next = waiting_.take(kind)) next();
  });
}

}  // namespace sonvella::desktop
