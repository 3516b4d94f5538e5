#include "platform/desktop/mpris_player.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QVariantMap>

#include <cmath>

namespace sonvella::desktop {

namespace {

const QString kObjectPath = QStringLiteral("/org/mpris/MediaPlayer2");
const QString kPlayerInterface = QStringLiteral("org.mpris.MediaPlayer2.Player");

qlonglong microseconds(double seconds) { return std::isfinite(seconds) ? std::llround(seconds * 1e6) : 0; }

void call(const std::function<void()>& f) {
  if (f) f();
}

class RootAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2")
  Q_PROPERTY(bool CanQuit READ canQuit)
  Q_PROPERTY(bool CanRaise READ canRaise)
  Q_PROPERTY(bool HasTrackList READ hasTrackList)
  Q_PROPERTY(QString Identity READ identity)
  Q_PROPERTY(QString DesktopEntry READ desktopEntry)
  Q_PROPERTY(QStringList SupportedUriSchemes READ supportedUriSchemes)
  Q_PROPERTY(QStringList SupportedMimeTypes READ supportedMimeTypes)

 public:
  explicit RootAdaptor(MprisPlayer* player) : QDBusAbstractAdaptor(player), player_(player) {}
  bool canQuit() const { return false; }  // the tray's "退出" ends the app, not a media applet
  bool canRaise() const { return static_cast<bool>(player_->controls().raise); }
  bool hasTrackList() const { return false; }
  QString identity() const { return player_->identity(); }
  QString desktopEntry() const { return player_->desktopEntry(); }
  QStringList supportedUriSchemes() const { return {}; }
  QStringList supportedMimeTypes() const { return {}; }

 public slots:
  void Raise() { call(player_->controls().raise); }
  void Quit() {}

 private:
  MprisPlayer* player_;
};

class PlayerAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.mpris.MediaPlayer2.Player")
  Q_PROPERTY(QString PlaybackStatus READ playbackStatus)
  Q_PROPERTY(double Rate READ rate WRITE setRate)
  Q_PROPERTY(double MinimumRate READ minimumRate)
  Q_PROPERTY(double MaximumRate READ maximumRate)
  Q_PROPERTY(QVariantMap Metadata READ metadata)
  Q_PROPERTY(double Volume READ volume)
  Q_PROPERTY(qlonglong Position READ position)
  Q_PROPERTY(bool CanGoNext READ no)
  Q_PROPERTY(bool CanGoPrevious READ no)
  Q_PROPERTY(bool CanPlay READ loaded)
  Q_PROPERTY(bool CanPause READ loaded)
  Q_PROPERTY(bool CanSeek READ loaded)
  Q_PROPERTY(bool CanControl READ yes)

 public:
  explicit PlayerAdaptor(MprisPlayer* player) : QDBusAbstractAdaptor(player), player_(player) {}
  QString playbackStatus() const {
    if (!player_->track()) return QStringLiteral("Stopped");
    return player_->playing() ? QStringLiteral("Playing") : QStringLiteral("Paused");
  }
  double rate() const { return player_->rate(); }
  void setRate(double rate) {
    if (player_->controls().setRate) player_->controls().setRate(rate);
  }
  double minimumRate() const { return player_->minimumRate(); }
  double maximumRate() const { return player_->maximumRate(); }
  QVariantMap metadata() const { return player_->metadata(); }
  double volume() const { return 1; }
  qlonglong position() const { return microseconds(player_->position()); }
  bool no() const { return false; }
  bool yes() const { return true; }
  bool loaded() const { return player_->track().has_value(); }

 public slots:
  void Next() {}
  void Previous() {}
  void Pause() { call(player_->controls().pause); }
  void PlayPause() { call(player_->controls().togglePlay); }
  void Stop() { call(player_->controls().pause); }
  void Play() { call(player_->controls().play); }
  void Seek(qlonglong offset) {
    if (player_->track() && player_->controls().seek) player_->controls().seek(player_->position() + double(offset) / 1e6);
  }
  void SetPosition(const QDBusObjectPath& track, qlonglong at) {
    // A position for another track, or outside this one, is ignored.
    const auto& loaded = player_->track();
    if (!loaded || track.path() != player_->trackPath() || at < 0 || at > microseconds(loaded->duration)) return;
    if (player_->controls().seek) player_->controls().seek(double(at) / 1e6);
  }
  void OpenUri(const QString&) {}

 signals:
  void Seeked(qlonglong Position);

 private:
  MprisPlayer* player_;
};

}  // namespace

MprisPlayer::MprisPlayer(QString name, QString identity, QString desktopEntry, Controls controls, QDBusConnection bus,
                         QObject* parent)
    : QObject(parent),
      serviceName_(QStringLiteral("org.mpris.MediaPlayer2.") + name),
      identity_(std::move(identity)),
      desktopEntry_(std::move(desktopEntry)),
      controls_(std::move(controls)),
      bus_(std::move(bus)) {
  new RootAdaptor(this);
  new PlayerAdaptor(this);
  if (bus_.isConnected()) bus_.registerObject(kObjectPath, this);
}

MprisPlayer::~MprisPlayer() {
  if (registered_) bus_.unregisterService(serviceName_);
  if (bus_.isConnected()) bus_.unregisterObject(kObjectPath);
}

QString MprisPlayer::trackPath() const {
  if (!track_) return QStringLiteral("/org/mpris/MediaPlayer2/TrackList/NoTrack");
  // Object paths take letters, digits and "_" only.
  QString id = track_->id;
  for (QChar& c : id)
    if (!(c.isLetterOrNumber() && c.unicode() < 128)) c = QLatin1Char('_');
  return QStringLiteral("/app/sonvella/recording/") + id;
}

QVariantMap MprisPlayer::metadata() const {
  QVariantMap values{{QStringLiteral("mpris:trackid"), QVariant::fromValue(QDBusObjectPath(trackPath()))}};
  if (track_) {
    values.insert(QStringLiteral("mpris:length"), microseconds(track_->duration));
    values.insert(QStringLiteral("xesam:title"), track_->title);
  }
  return values;
}

void MprisPlayer::setTrack(const std::optional<Track>& track) {
  if (track == track_) return;
  track_ = track;
  if (track_ && !registered_ && bus_.isConnected()) {
    registered_ = bus_.registerService(serviceName_);
    // Another copy of the app holds the name: this one takes its own.
    if (!registered_) {
      serviceName_ += QStringLiteral(".instance") + QString::number(QCoreApplication::applicationPid());
      registered_ = bus_.registerService(serviceName_);
    }
  }
  changed(kPlayerInterface, {{QStringLiteral("Metadata"), metadata()},
                             {QStringLiteral("PlaybackStatus"), findChild<PlayerAdaptor*>()->playbackStatus()},
                             {QStringLiteral("CanPlay"), track_.has_value()},
                             {QStringLiteral("CanPause"), track_.has_value()},
                             {QStringLiteral("CanSeek"), track_.has_value()}});
  if (!track_ && registered_) {
    bus_.unregisterService(serviceName_);
    registered_ = false;
  }
}

void MprisPlayer::setPlaying(bool playing) {
  if (playing == playing_) return;
  playing_ = playing;
  changed(kPlayerInterface, {{QStringLiteral("PlaybackStatus"), findChild<PlayerAdaptor*>()->playbackStatus()}});
}

void MprisPlayer::setPosition(double seconds, bool jumped) {
  position_ = seconds;
  if (jumped && registered_) emit findChild<PlayerAdaptor*>()->Seeked(microseconds(seconds));
}

void MprisPlayer::setRate(double rate, double minimum, double maximum) {
  minimumRate_ = minimum;
  maximumRate_ = maximum;
  if (rate == rate_) return;
  rate_ = rate;
  changed(kPlayerInterface, {{QStringLiteral("Rate"), rate_}});
}

void MprisPlayer::changed(const QString& interface, const QVariantMap& properties) {
  if (!registered_) return;
  QDBusMessage signal = QDBusMessage::createSignal(kObjectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                   QStringLiteral("PropertiesChanged"));
  signal << interface << properties << QStringList();
  bus_.send(signal);
}

}  // namespace sonvella::desktop

#include "mpris_player.moc"
