#pragma once
// The app's player on the session bus as an MPRIS media player (org.mpris.MediaPlayer2.<name>),
// so the desktop's media controls, its sound menu and the play/pause media keys reach it. The
// name is held only while a recording is loaded: with nothing to play the desktop shows no player.
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace sonvella::desktop {

class MprisPlayer : public QObject {
  Q_OBJECT

 public:
  struct Controls {
    std::function<void()> play;
    std::function<void()> pause;
    std::function<void()> togglePlay;
    std::function<void(double seconds)> seek;  // to a time in the recording
    std::function<void(double rate)> setRate;
    std::function<void()> raise;  // show the window
  };
  struct Track {
    QString id;
    QString title;
    double duration = 0;  // seconds
    bool operator==(const Track&) const = default;
  };

  // `name` completes the bus name; `identity` is what the desktop calls the player.
  MprisPlayer(QString name, QString identity, QString desktopEntry, Controls controls,
              QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
  ~MprisPlayer() override;

  // The loaded recording; none gives the bus name up.
  void setTrack(const std::optional<Track>& track);
  void setPlaying(bool playing);
  // The position is read when asked; `jumped` tells the desktop it moved other than by playing.
  void setPosition(double seconds, bool jumped);
  void setRate(double rate, double minimum, double maximum);

  // For the bus adaptors.
  const std::optional<Track>& track() const { return track_; }
  bool playing() const { return playing_; }
  double position() const { return position_; }
  double rate() const { return rate_; }
  double minimumRate() const { return minimumRate_; }
  double maximumRate() const { return maximumRate_; }
  QString identity() const { return identity_; }
  QString desktopEntry() const { return desktopEntry_; }
  const Controls& controls() const { return controls_; }
  // The object path that names the loaded track.
  QString trackPath() const;
  QVariantMap metadata() const;

 private:
  void changed(const QString& interface, const QVariantMap& properties);

  QString serviceName_;
  QString identity_;
  QString desktopEntry_;
  Controls controls_;
  QDBusConnection bus_;
  bool registered_ = false;
  std::optional<Track> track_;
  bool playing_ = false;
  double position_ = 0;
  double rate_ = 1;
  double minimumRate_ = 1;
  double maximumRate_ = 1;
};

}  // namespace sonvella::desktop
