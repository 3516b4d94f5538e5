// RecordingPlayback as the model's player. Kept in its own file so that code which never plays
// (tests of the list, the benchmarks) links without the audio path.
#include "desktop-app/model/library_player.h"

#include "desktop-app/model/recording_playback.h"

namespace sonvella {
namespace {

class RecordingPlayer final : public LibraryPlayer {
 public:
  RecordingPlayer(Preferences& preferences, std::shared_ptr<WorkExecutor> executor)
      : playback_(preferences, std::move(executor)) {}

  QObject* object() override { return &playback_; }
  QString recordingID() const override { return playback_.recordingID(); }
  QFuture<void> load(const LocalPhoneRecording& record, const std::filesystem::path& folder,
                     std::optional<double> start) override {
    return playback_.load(record, folder, start);
  }
  void play() override { playback_.play(); }
  void stop() override { playback_.stop(); }

 private:
  RecordingPlayback playback_;
};

}  // namespace

std::unique_ptr<LibraryPlayer> makeRecordingPlayer(Preferences& preferences, std::shared_ptr<WorkExecutor> executor) {
  return std::make_unique<RecordingPlayer>(preferences, std::move(executor));
}

}  // namespace sonvella
