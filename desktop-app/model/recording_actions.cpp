#include "desktop-app/model/recording_actions.h"

#include <QFutureWatcher>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cloud-archive/recording_archive.h"
#include "desktop-app/model/library_texts.h"
#include "foundation/cancellation.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "recording-library/audio_export.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace texts = library_texts;

namespace {

// An export where the user chose is the user's file: made as any program makes one (0666 less the
// umask) rather than with the library's private mode, and whole or not at all.
void copyAsUsersFile(const fs::path& from, const fs::path& to) {
  fs::path partial = to;
  partial += ".part";
  ::unlink(partial.c_str());  // left by an interrupted copy
  try {
    files::UniqueFd source = files::openRegularFile(from);
    files::UniqueFd target = files::openFile(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    std::vector<char> buffer(1 << 20);
    for (;;) {
      ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) files::throwErrno("cannot read", from, errno);
      if (got == 0) break;
      files::writeAll(target.get(), std::string_view(buffer.data(), static_cast<size_t>(got)), partial);
    }
    files::fsyncFd(target.get(), partial);
    fs::rename(partial, to);
  } catch (...) {
    ::unlink(partial.c_str());
    throw;
  }
}

}  // namespace

RecordingActions::RecordingActions(LibraryContext& library, LibraryReceiving& receiving, QObject* parent)
    : QObject(parent), library_(library), receiving_(receiving), exportGeneration_(makeUUID()) {}

void RecordingActions::stopWork() {
  copyStop_.request_stop();
  exportStop_.request_stop();
}

// ---- Local copy ----

void RecordingActions::copyOperation(const QString& id, const char* needsCloud,
                                     std::function<void(RecordingArchive&, const std::string&, std::stop_token)> work,
                                     std::function<void(std::exception_ptr)> done) {
  setCopyOperationID(id);
  auto* watcher = new QFutureWatcher<void>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [=, this] {
    watcher->deleteLater();
    auto archive = receiving_.archive();
    if (!archive || !receiving_.cloudEnabled()) {
      library_.setMessage(needsCloud);
      setCopyOperationID({});
      return;
    }
    std::string recordingID = id.toStdString();
    library_.executor().run(
        this, copyStop_.get_token(),
        [archive, recordingID, work](std::stop_token stop) { work(*archive, recordingID, stop); },
        [this, done](std::exception_ptr error) {
          done(error);
          setCopyOperationID({});
        });
  });
  watcher->setFuture(receiving_.sync());
}

void RecordingActions::releaseLocalCopy(const QString& id) {
  if (!copyOperationID_.isEmpty() || !exportingID_.isEmpty()) {
    library_.setMessage(texts::kWaitForOperation);
    return;
  }
  if (library_.recordingList().indexOf(id) < 0 || !library_.openStore()) return;
  if (auto* player = library_.player(); player && player->recordingID() == id) player->stop();
  copyOperation(
      id, receiving_.wording().releaseNeedsCloud,
      [](RecordingArchive& archive, const std::string& recordingID, std::stop_token stop) {
        archive.releaseLocalCopy(recordingID, stop);
      },
      [this](std::exception_ptr error) {
        if (error) {
          // The archive's own reason is not shown: the user only needs to know the audio stayed.
          library_.setMessage(receiving_.wording().releaseRefused);
          return;
        }
        setExportURL({});
        library_.refresh();
      });
}

void RecordingActions::downloadLocalCopy(const QString& id) {
  if (!copyOperationID_.isEmpty()) return;
  if (library_.recordingList().indexOf(id) < 0 || !library_.openStore()) return;
  copyOperation(
      id, receiving_.wording().downloadNeedsCloud,
      [](RecordingArchive& archive, const std::string& recordingID, std::stop_token stop) {
        archive.download(recordingID, stop);
      },
      [this](std::exception_ptr error) {
        if (!error) {
          library_.refresh();
          return;
        }
        showFailure(error);
      });
}

// ---- Export ----

void RecordingActions::exportRecording(const QString& id, const QString& destination) {
  auto store = library_.openStore();
  if (copyOperationID_ == id || !exportingID_.isEmpty() || !store) return;
  if (library_.recordingList().indexOf(id) < 0) return;
  // The whole entry, as the store holds it now: the list keeps only what a row shows.
  std::shared_ptr<const LocalPhoneRecording> record;
  try {
    if (auto found = store->findRecord(id.toStdString()))
      record = std::make_shared<const LocalPhoneRecording>(std::move(*found));
  } catch (const std::exception&) {
    // An entry the store cannot read now is not complete locally: no export, as for the checks below.
    // The listing reports the entry itself.
  }
  if (!record || !record->manifest || !isCompleteLocally(*record)) return;
  std::string generation = makeUUID();
  exportGeneration_ = generation;
  setExportingID(id);
  setExportProgress(0);
  setExportURL({});
  setExportedID({});

  fs::path chosen;
  if (!destination.isEmpty())
    chosen = (destination.startsWith(QStringLiteral("file:")) ? QUrl(destination).toLocalFile() : destination).toStdString();
  auto written = std::make_shared<fs::path>();
  library_.executor().run(
      this, exportStop_.get_token(),
      [this, record, store, chosen, written, generation](std::stop_token stop) {
        // A recording deleted before the worker started ends as silently as one deleted midway.
        checkStillPresent(*store, record->id, stop);
        fs::path folder = store->activeRecordDirectory(record->id);
        fs::path exports = folder / "exports";
        makeLibraryDirectory(exports);
        const LocalManifest& manifest = *record->manifest;
        fs::path target = exports / exportCacheFilename(manifest, record->id);
        // Posted, so a report after this object is gone is dropped with its events.
        auto progress = [this, generation](double fraction) {
          QMetaObject::invokeMethod(
              this,
              [this, generation, fraction] {
                if (exportGeneration_ == generation) setExportProgress(fraction);
              },
              Qt::QueuedConnection);
        };
        exportAudio(manifest, folder, {LocalTimeRange{0, manifest.durationSeconds}}, target, progress, *store,
                    record->id, stop);
        *written = target;
        if (chosen.empty()) return;
        copyAsUsersFile(target, chosen);
        *written = chosen;
      },
      [this, id, written, generation](std::exception_ptr error) {
        bool current = exportGeneration_ == generation;
        if (!error) {
          if (!current) return;
          setExportURL(QUrl::fromLocalFile(QString::fromStdString(written->string())));
          setExportedID(id);
          setExportingID({});
          return;
        }
        showFailure(error);
        if (current) setExportingID({});
      });
}

void RecordingActions::showFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskCancellation&) {
    // Stopped on request: nothing failed.
  } catch (...) {
    library_.setMessage(texts::forCloud(texts::errorText(error), receiving_.wording().iCloud));
  }
}

// ---- Property setters ----

#define SONVELLA_SETTER(Name, Type, field, signal) \
  void RecordingActions::Name(Type value) {          \
    if (field == value) return;                      \
    field = value;                                   \
    emit signal();                                   \
  }

SONVELLA_SETTER(setCopyOperationID, const QString&, copyOperationID_, copyOperationIDChanged)
SONVELLA_SETTER(setExportingID, const QString&, exportingID_, exportingIDChanged)
SONVELLA_SETTER(setExportProgress, double, exportProgress_, exportProgressChanged)
SONVELLA_SETTER(setExportURL, const QUrl&, exportURL_, exportURLChanged)
SONVELLA_SETTER(setExportedID, const QString&, exportedID_, exportedIDChanged)

#undef SONVELLA_SETTER

}  // namespace sonvella

// Compiled here rather than with the other headers' meta-objects, so code that uses the model
// without a player does not link the player's.
#include "moc_recording_actions.cpp"
