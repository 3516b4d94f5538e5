#pragma once
// The player the library window's models drive. The app's is RecordingPlayback
// (makeRecordingPlayer); the models only load, play, stop and ask which recording is loaded.
#include <QFuture>
#include <QObject>
#include <QString>

#include <filesystem>
#include <memory>
#include <optional>

#include "desktop-app/model/preferences.h"
#include "desktop-app/model/work_executor.h"
#include "recording-library/phone_store.h"

namespace sonvella {

class LibraryPlayer {
 public:
  virtual ~LibraryPlayer() = default;
  // What the player controls bind to.
  virtual QObject* object() = 0;
  // Empty when nothing is loaded.
  virtual QString recordingID() const = 0;
  // Finishes when this load has ended, whether it succeeded, failed or was superseded.
  virtual QFuture<void> load(const LocalPhoneRecording& record, const std::filesystem::path& folder,
                             std::optional<double> start) = 0;
  virtual void play() = 0;
  virtual void stop() = 0;
};

// RecordingPlayback behind the interface above; its loads prove the audio on `executor`.
std::unique_ptr<LibraryPlayer> makeRecordingPlayer(Preferences& preferences, std::shared_ptr<WorkExecutor> executor);

}  // namespace sonvella
