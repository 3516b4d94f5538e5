#pragma once
// Stands in for the desktop portal's file chooser on a test's bus: records each SaveFile request
// and answers on its request object when the test says so, or refuses.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

class FakeFileChooserPortal : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")

 public:
  struct Request {
    QString parentWindow, title, path;
    QVariantMap options;
  };
  QList<Request> requests;
  QString refusal;  // when set, SaveFile fails with it

  explicit FakeFileChooserPortal(QDBusConnection bus) : bus_(std::move(bus)) {}
  bool start() {
    return bus_.registerObject("/org/freedesktop/portal/desktop", this, QDBusConnection::ExportAllSlots) &&
           bus_.registerService("org.freedesktop.portal.Desktop");
  }
  bool stop() { return bus_.unregisterService("org.freedesktop.portal.Desktop"); }

  // The user's answer to request `index` (the last one by default).
  void respond(uint response, const QStringList& uris = {}, qsizetype index = -1) {
    const Request& request = index < 0 ? requests.constLast() : requests.at(index);
    QDBusMessage signal =
        QDBusMessage::createSignal(request.path, "org.freedesktop.portal.Request", "Response");
    signal << response << QVariantMap{{"uris", uris}};
    bus_.send(signal);
  }

  // The filters of a request as "name: pattern, ..." lines; globs plain, MIME types in brackets.
  static QStringList filters(const QVariant& value) {
    QStringList lines;
    const QDBusArgument argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) lines << filter(argument);
    argument.endArray();
    return lines;
  }
  static QString filter(const QDBusArgument& argument) {
    QString name;
    QStringList patterns;
    argument.beginStructure();
    argument >> name;
    argument.beginArray();
    while (!argument.atEnd()) {
      uint kind;
      QString pattern;
      argument.beginStructure();
      argument >> kind >> pattern;
      argument.endStructure();
      patterns << (kind == 0 ? pattern : "[" + pattern + "]");
    }
    argument.endArray();
    argument.endStructure();
    return name + ": " + patterns.join(", ");
  }

 public slots:
  QDBusObjectPath SaveFile(const QString& parentWindow, const QString& title, const QVariantMap& options) {
    if (!refusal.isEmpty()) {
      sendErrorReply(QDBusError::AccessDenied, refusal);
      return {};
    }
    QString sender = message().service().mid(1);
    sender.replace('.', '_');
    const QString path = "/org/freedesktop/portal/desktop/request/" + sender + "/" + options.value("handle_token").toString();
    requests.append({parentWindow, title, path, options});
    return QDBusObjectPath(path);
  }

 private:
  QDBusConnection bus_;
};
