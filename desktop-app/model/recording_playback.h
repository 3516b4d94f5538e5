#pragma once
// Plays one recording of the library at a time: its verified segment files joined into one timeline
// whose boundaries are the manifest's declared durations, output through the system's audio device.
// Remembers each recording's listening position. Lives on the main thread; only the digest checks
// and the decoding run off it.
#include <QFuture>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop-app/model/preferences.h"
#include "desktop-app/model/work_executor.h"
#include "platform/audio/audio_output.h"
#include "recording-library/phone_store.h"

namespace sonvella {

struct TimelineSegment;

// "m:ss" up to 3599 s, "h:mm:ss" from 3600 s; non-finite and negative values count as 0.
QString formatPlaybackTime(double seconds);

class RecordingPlayback : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString recordingID READ recordingID NOTIFY recordingIDChanged)  // empty: none loaded
  Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY isPlayingChanged)
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY isLoadingChanged)
  Q_PROPERTY(double position READ position NOTIFY positionChanged)
  Q_PROPERTY(double duration READ duration NOTIFY durationChanged)
  Q_PROPERTY(QString error READ error NOTIFY errorChanged)  // empty: no error
  // Playback speed, pitch kept: one of `rates`. Stays when another recording is loaded.
  Q_PROPERTY(double rate READ rate WRITE setRate NOTIFY rateChanged)
  Q_PROPERTY(QList<double> rates READ rates CONSTANT)  // 1, 1.25, 1.5 and 2

 public:
  // `preferences` must outlive the player. Loads prove the audio on `executor` (absent: a pool of
  // the player's own); the player waits for it on destruction.
  explicit RecordingPlayback(Preferences& preferences, std::shared_ptr<WorkExecutor> executor = nullptr,
                             QObject* parent = nullptr);
  // Plays through `output` instead of the system's default sound device (tests, other sinks).
  RecordingPlayback(Preferences& preferences, std::unique_ptr<audio::AudioOutput> output,
                    std::shared_ptr<WorkExecutor> executor = nullptr, QObject* parent = nullptr);
  ~RecordingPlayback() override;

  QString recordingID() const;
  bool isPlaying() const;
  bool isLoading() const;
  double position() const;
  double duration() const;
  QString error() const;
  // A recording is loaded and playing, or paused midway: what the tray offers to pause or to
  // continue. Changes only with isPlaying and recordingID, whose signals announce it.
  bool underWay() const;
  double rate() const;
  // Anything but one of rates() is ignored. Playing goes on from the same place.
  void setRate(double rate);
  QList<double> rates() const;

  // Makes `record` (its segments in `folder`) the loaded recording, paused at `start` or at the
  // remembered position. The future finishes when this load has ended, whether it succeeded,
  // failed or was superseded by a newer load or a stop; afterwards recordingID() tells which
  // recording is loaded.
  QFuture<void> load(const LocalPhoneRecording& record, const std::filesystem::path& folder,
                     std::optional<double> start = std::nullopt);

  Q_INVOKABLE void play();
  Q_INVOKABLE void togglePlay();
  Q_INVOKABLE void seek(double seconds);
  Q_INVOKABLE void stop();
  Q_INVOKABLE void savePosition();

 signals:
  void recordingIDChanged();
  void isPlayingChanged();
  void isLoadingChanged();
  void positionChanged();
  void durationChanged();
  void errorChanged();
  void rateChanged();
  // The position moved other than by playing: a seek, a load's start, a change of speed.
  void seeked();

 private:
  // Hands decoded frames to the output while playing; ends the item when all of it was heard.
  void feedOutput();
  // Publishes the load `token` once its audio is proven (`composition` null when it failed).
  void finishLoad(std::uint64_t token, const QString& id, std::int64_t generation, const std::string& digest,
                  double duration, std::optional<double> start,
                  std::shared_ptr<std::vector<TimelineSegment>> composition);
  // The 0.25 s position tick.
  void tickPosition();
  // Where the listener is: the frames handed to the output minus those it still holds, in
  // recording time (each output frame is `rate` frames of the recording).
  double heardPosition() const;

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace sonvella
