#include "platform/desktop/portal_file_chooser.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QFile>
#include <QGuiApplication>
#include <QUrl>
#include <QVariantMap>
#include <QWindow>

#include <atomic>

namespace sonvella::desktop::portal {

// The portal's filter: a name and its patterns, each a glob (0) or a MIME type (1): a(sa(us)).
struct FilterPattern {
  uint kind = 0;
  QString pattern;
};
struct Filter {
  QString name;
  QList<FilterPattern> patterns;
};

QDBusArgument& operator<<(QDBusArgument& out, const FilterPattern& p) {
  out.beginStructure();
  out << p.kind << p.pattern;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, FilterPattern& p) {
  in.beginStructure();
  in >> p.kind >> p.pattern;
  in.endStructure();
  return in;
}
QDBusArgument& operator<<(QDBusArgument& out, const Filter& f) {
  out.beginStructure();
  out << f.name << f.patterns;
  out.endStructure();
  return out;
}
const QDBusArgument& operator>>(const QDBusArgument& in, Filter& f) {
  in.beginStructure();
  in >> f.name >> f.patterns;
  in.endStructure();
  return in;
}

}  // namespace sonvella::desktop::portal

Q_DECLARE_METATYPE(sonvella::desktop::portal::FilterPattern)
Q_DECLARE_METATYPE(sonvella::desktop::portal::Filter)

namespace sonvella::desktop {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kRequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString kResponse = QStringLiteral("Response");

void registerTypes() {
  static const bool registered = [] {
    qDBusRegisterMetaType<portal::FilterPattern>();
    qDBusRegisterMetaType<portal::Filter>();
    qDBusRegisterMetaType<QList<portal::FilterPattern>>();
    qDBusRegisterMetaType<QList<portal::Filter>>();
    return true;
  }();
  (void)registered;
}

// Unique per process, so two choosers on one connection never share a request object.
QString nextToken() {
  static std::atomic<unsigned> counter{0};
  return QStringLiteral("sonvella%1").arg(++counter);
}

}  // namespace

PortalFileChooser::PortalFileChooser(QDBusConnection bus, QObject* parent)
    : QObject(parent),
      bus_(std::move(bus)),
      portalWatcher_(new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForUnregistration, this)) {
  registerTypes();
  // A portal that goes away with its chooser open never answers: the caller's dialog takes over.
  connect(portalWatcher_, &QDBusServiceWatcher::serviceUnregistered, this, [this] {
    if (pending()) finish({Outcome::unavailable, {}});
  });
}

PortalFileChooser::~PortalFileChooser() {
  if (!pending()) return;
  bus_.call(QDBusMessage::createMethodCall(kService, requestPath_, kRequestInterface, QStringLiteral("Close")),
            QDBus::NoBlock);
}

bool PortalFileChooser::saveFile(const SaveRequest& request, std::function<void(const SaveAnswer&)> answered) {
  if (pending()) return false;
  answered_ = std::move(answered);
  if (!bus_.isConnected()) {
    // Answered from the loop like every other outcome, so callers see one order of events.
    QMetaObject::invokeMethod(this, [this] { finish({Outcome::unavailable, {}}); }, Qt::QueuedConnection);
    return true;
  }

  // The portal names the request object after this connection and the token; listening there
  // before asking means an answer that comes at once is not missed.
  const QString token = nextToken();
  QString sender = bus_.baseService().mid(1);
  sender.replace(QLatin1Char('.'), QLatin1Char('_'));
  const QString expected = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
  follow(expected);

  QByteArray folder = QFile::encodeName(request.currentFolder);
  folder.append('\0');  // the portal takes a NUL-terminated byte string
  const portal::Filter filter{request.filterName, [&] {
                                QList<portal::FilterPattern> globs;
                                for (const QString& pattern : request.patterns) globs.append({0, pattern});
                                return globs;
                              }()};
  QVariantMap options{{QStringLiteral("handle_token"), token},
                      {QStringLiteral("modal"), true},
                      {QStringLiteral("current_name"), request.currentName},
                      {QStringLiteral("current_folder"), folder}};
  if (!request.acceptLabel.isEmpty()) options.insert(QStringLiteral("accept_label"), request.acceptLabel);
  if (!request.patterns.isEmpty()) {
    options.insert(QStringLiteral("filters"), QVariant::fromValue(QList<portal::Filter>{filter}));
    options.insert(QStringLiteral("current_filter"), QVariant::fromValue(filter));
  }
  QDBusMessage call = QDBusMessage::createMethodCall(kService, QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.FileChooser"),
                                                     QStringLiteral("SaveFile"));
  call << request.parentWindow << request.title << options;

  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, expected](QDBusPendingCallWatcher* done) {
    done->deleteLater();
    const QDBusPendingReply<QDBusObjectPath> reply = *done;
    // A request already answered (its response came first) leaves the next one alone.
    if (!pending() || requestPath_ != expected) return;
    // No portal on the bus, no chooser behind it, or a refusal.
    if (reply.isError()) return finish({Outcome::unavailable, {}});
    // Portals older than the handle token choose their own path.
    if (reply.value().path() != requestPath_) follow(reply.value().path());
  });
  return true;
}

void PortalFileChooser::follow(const QString& requestPath) {
  if (!requestPath_.isEmpty())
    bus_.disconnect(kService, requestPath_, kRequestInterface, kResponse, this, SLOT(responded(uint, QVariantMap)));
  requestPath_ = requestPath;
  if (!requestPath_.isEmpty())
    bus_.connect(kService, requestPath_, kRequestInterface, kResponse, this, SLOT(responded(uint, QVariantMap)));
}

void PortalFileChooser::responded(uint response, const QVariantMap& results) {
  if (!pending()) return;
  if (response == 1) return finish({Outcome::cancelled, {}});
  const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
  const QUrl chosen = uris.isEmpty() ? QUrl() : QUrl(uris.constFirst());
  // Anything but a local file (an interaction the portal ended itself, a remote place) is no
  // answer the export can write to.
  if (response != 0 || !chosen.isLocalFile() || chosen.toLocalFile().isEmpty())
    return finish({Outcome::unavailable, {}});
  finish({Outcome::chosen, chosen.toLocalFile()});
}

void PortalFileChooser::finish(const SaveAnswer& answer) {
  follow({});
  // Taken first: the answer may open the next chooser.
  auto answered = std::move(answered_);
  answered_ = nullptr;
  answered(answer);
}

QString PortalFileChooser::windowHandle(const QWindow* window) {
  if (!window || QGuiApplication::platformName() != QLatin1String("xcb")) return {};
  return QStringLiteral("x11:%1").arg(window->winId(), 0, 16);
}

}  // namespace sonvella::desktop
