#include "desktop-app/model/library_view_model.h"

#include <QFutureWatcher>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>
#include <QUrlQuery>

#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <stop_token>
#include <unordered_map>

#include "agent-bridge/bridge_configuration.h"
#include "cloud-archive/cloud_location.h"
#include "cloud-archive/recording_archive.h"
#include "foundation/cancellation.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "offline-transcription/transcription_coordinator.h"
#include "platform/cloud/cloud_sign_in.h"
#include "recording-library/audio_export.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/listing_memory.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace texts = library_texts;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

std::shared_ptr<cloud::CloudKitWebServicesDatabase> webDatabase(const std::shared_ptr<cloud::CloudDatabase>& db) {
  return std::dynamic_pointer_cast<cloud::CloudKitWebServicesDatabase>(db);
}


// One sync pass of the archive. The recordings it could not receive go into `failures`, for the
// status to list with their reasons.
void receivedWithFailures(RecordingArchive& archive, std::stop_token stop, std::vector<LibraryReceiveFailure>& failures) {
  for (auto& failure : archive.sync(stop).failures)
    failures.push_back({std::move(failure.recordingID), std::move(failure.reason), std::move(failure.detail)});
}

// The "t" of a recording link: a finite decimal number, negative ones count as 0.
std::optional<double> linkStartTime(const QString& rawQuery) {
  QUrlQuery query(rawQuery);
  if (!query.hasQueryItem(QStringLiteral("t"))) return std::nullopt;
  std::string text = query.queryItemValue(QStringLiteral("t"), QUrl::FullyDecoded).toStdString();
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value < 0 ? 0.0 : value;
}

}  // namespace

// ---- Clouds ----

LibraryCloud LibraryCloud::iCloud() {
  return {QStringLiteral("iCloud"), [] { return openCloudDatabase(std::nullopt); }, true};
}

LibraryCloud LibraryCloud::location(const std::string& location) {
  bool web = location.starts_with("https://");
  // Named by what it is: a server by its address, a database file by its name.
  QString name = web ? QStringLiteral("云端 ") + QUrl(qs(location)).authority()
                     : QStringLiteral("本地云端 ") + qs(fs::path(location).filename().string());
  return {name, [location] { return openCloudDatabase(location); }, web};
}

LibraryCloud LibraryCloud::database(std::shared_ptr<cloud::CloudDatabase> database, QString name) {
  bool web = webDatabase(database) != nullptr;
  return {std::move(name), [database] { return database; }, web};
}

// ---- The model ----

struct LibraryViewModel::State {
  std::unique_ptr<LibraryPlayer> player;
  std::optional<LibraryWriterLock> writerLock;
  std::shared_ptr<LocalPhoneStore> store;
  std::shared_ptr<cloud::CloudDatabase> database;
  std::shared_ptr<RecordingArchive> archive;
  // Index files read by earlier refreshes (and runs, loaded by the first refresh); only the
  // refresh worker touches it, one at a time.
  std::shared_ptr<LocalListingMemory> listing;
  QThreadPool pool;
  QTimer* busyTimer = nullptr;

  bool refreshRunning = false;
  bool refreshAgain = false;
  std::optional<QString> pendingLink;

  std::shared_ptr<QPromise<void>> syncPromise;  // the running pass's future
  std::vector<LibraryReceiveFailure> receiveFailures;  // of the last pass that ended
  std::stop_source syncStop;
  std::stop_source copyStop;
  std::stop_source exportStop;
  std::stop_source signInStop;
  std::string exportGeneration = makeUUID();
};

LibraryViewModel::LibraryViewModel(LibraryViewModelOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      cloud_(options_.cloud),
      recordings_(new LibraryRecordingsModel(this)),
      state_(std::make_unique<State>()),
      cloudStatus_(texts::kCloudOff) {
  Q_ASSERT(options_.preferences);
  // Workers wait on disks and the network, so they get threads of their own rather than the
  // global pool the player's hashing uses.
  state_->pool.setMaxThreadCount(6);
  if (options_.player) state_->player = options_.player(*options_.preferences);
  if (!options_.root) cloudEnabled_ = options_.preferences->boolValue(QStringLiteral("icloudEnabled")).value_or(false);
  state_->busyTimer = new QTimer(this);
  state_->busyTimer->setSingleShot(true);
  connect(state_->busyTimer, &QTimer::timeout, this, [this] {
    openLibrary();
    if (state_->store) refresh();
  });
  openLibrary();
  refresh();
}

LibraryViewModel::~LibraryViewModel() {
  state_->syncStop.request_stop();
  state_->copyStop.request_stop();
  state_->exportStop.request_stop();
  state_->signInStop.request_stop();
  // Posted results of these workers are dropped with this object's pending events.
  state_->pool.waitForDone();
  if (state_->syncPromise) state_->syncPromise->finish();
}

void LibraryViewModel::openLibrary() {
  fs::path root = options_.root ? *options_.root : defaultLibraryRoot();
  try {
    state_->writerLock.emplace(root);
    state_->store = std::make_shared<LocalPhoneStore>(root);
    if (libraryBusy_ && message_ == texts::kLibraryBusy) setMessage({});
    setLibraryBusy(false);
  } catch (const LibraryBusyError&) {
    state_->writerLock.reset();
    if (!libraryBusy_) setMessage(texts::kLibraryBusy);
    setLibraryBusy(true);
    state_->busyTimer->start(options_.busyRetryInterval);
  } catch (const std::exception&) {
    state_->writerLock.reset();
    state_->store.reset();
    setLibraryBusy(false);
    setMessage(texts::kCannotOpen);
  }
}

const LocalPhoneStore* LibraryViewModel::store() const { return state_->store.get(); }

bool LibraryViewModel::refreshing() const { return state_->refreshRunning; }

bool LibraryViewModel::signInAvailable() const { return cloud_.webServices; }

QString LibraryViewModel::signInCallbackScheme() const {
  if (!cloud_.webServices) return {};
  try {
    auto web = webDatabase(const_cast<LibraryViewModel*>(this)->database());
    return web ? qs(cloud::CloudSignIn(*web).callbackScheme()) : QString();
  } catch (const std::exception&) {
    return {};
  }
}

QObject* LibraryViewModel::playback() { return state_->player ? state_->player->object() : nullptr; }

std::shared_ptr<cloud::CloudDatabase> LibraryViewModel::database() {
  if (!state_->database) state_->database = cloud_.open();
  return state_->database;
}

const LibraryRecordingsModel::Row* LibraryViewModel::row(const QString& id) const {
  int at = recordings_->indexOf(id);
  return at < 0 ? nullptr : &recordings_->rows()[static_cast<size_t>(at)];
}

void LibraryViewModel::detach(std::function<void()> work, std::function<void(std::exception_ptr)> done) {
  state_->pool.start([this, work = std::move(work), done = std::move(done)] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    QMetaObject::invokeMethod(this, [done, error] { done(error); }, Qt::QueuedConnection);
  });
}

// ---- Refresh ----

void LibraryViewModel::refresh() {
  if (!state_->store) {
    // A library another program holds opens later; links wait for it.
    if (!libraryBusy_) setLoading(false);
    return;
  }
  if (state_->refreshRunning) {
    state_->refreshAgain = true;
    return;
  }
  state_->refreshRunning = true;
  refreshPass();
}

void LibraryViewModel::refreshPass() {
  state_->refreshAgain = false;
  auto store = state_->store;
  const bool firstListing = !state_->listing;
  if (firstListing) state_->listing = std::make_shared<LocalListingMemory>();
  auto listing = state_->listing;
  auto current = std::make_shared<LibraryRecordingsModel::Rows>(recordings_->rows());
  auto changes = std::make_shared<std::vector<LibraryRecordingsModel::Change>>();
  detach(
      [store, listing, firstListing, current, changes] {
        if (firstListing) *listing = store->loadListingMemory();
        std::vector<std::shared_ptr<const LocalRecordingSummary>> listed = store->listRecordingSummaries(*listing);
        std::unordered_map<QString, const LibraryRecordingsModel::Row*> known;
        known.reserve(current->size());
        for (const auto& row : *current) known.emplace(row.id, &row);
        LibraryRecordingsModel::Rows next;
        next.reserve(listed.size());
        for (auto& summary : listed) {
          auto old = known.find(qs(summary->id));
          if (old != known.end() && (old->second->summary == summary || *old->second->summary == *summary))
            next.push_back(*old->second);
          else
            next.push_back(LibraryRecordingsModel::makeRow(std::move(summary)));
        }
        // A corrupt library could list one id twice; the list keeps its first entry.
        std::unordered_map<QString, bool> seen;
        seen.reserve(next.size());
        std::erase_if(next, [&](const auto& row) { return !seen.emplace(row.id, true).second; });
        *changes = LibraryRecordingsModel::diff(*current, next);
        store->saveListingMemory(*listing);
      },
      [this, store, changes](std::exception_ptr error) {
        if (!error) recordings_->apply(std::move(*changes));
        // A recording that failed part-way lists only now: name it by its title.
        nameReceiveFailures();
        fs::path root = store->root();
        detach(
            [root] {
              BridgeConfiguration configuration{root, root / "agent", std::nullopt, std::nullopt};
              BridgeTranscriptionCoordinator::runDerivedMaintenance(configuration);
            },
            [this](std::exception_ptr maintenanceError) {
              if (maintenanceError) setMessage(texts::kCleanupFailed);
              if (state_->player) {
                QString loaded = state_->player->recordingID();
                if (!loaded.isEmpty() && recordings_->indexOf(loaded) < 0) state_->player->stop();
              }
              setLoading(false);
              emit refreshed();
              if (state_->refreshAgain) {
                refreshPass();
                return;
              }
              state_->refreshRunning = false;
              if (state_->pendingLink) {
                QString link = *state_->pendingLink;
                state_->pendingLink.reset();
                openLink(link);
              }
            });
      });
}

// ---- Sync ----

void LibraryViewModel::setCloudEnabled(bool enabled) {
  bool changed = enabled != cloudEnabled_;
  cloudEnabled_ = enabled;
  if (changed) emit cloudEnabledChanged();
  options_.preferences->setBool(QStringLiteral("icloudEnabled"), enabled);
  if (enabled) {
    sync();
    return;
  }
  if (state_->syncPromise) state_->syncStop.request_stop();
  setCloudStatus(state_->syncPromise ? texts::kCloudPausing : texts::kCloudPaused);
}

QFuture<void> LibraryViewModel::sync() {
  if (!cloudEnabled_) return QtFuture::makeReadyFuture();
  if (state_->syncPromise) return state_->syncPromise->future();
  auto promise = std::make_shared<QPromise<void>>();
  promise->start();
  QFuture<void> future = promise->future();
  state_->syncPromise = promise;
  state_->syncStop = std::stop_source();
  if (!performSync()) {
    state_->syncPromise.reset();
    promise->finish();
  }
  return future;
}

bool LibraryViewModel::performSync() {
  if (!cloudEnabled_ || syncing_ || !state_->store) return false;
  setSyncing(true);
  setCloudStatus(texts::withCloud(texts::kSyncing, cloud_.name));
  auto store = state_->store;
  auto archive = state_->archive;
  std::shared_ptr<cloud::CloudDatabase> database;
  try {
    if (!archive) database = this->database();
  } catch (...) {
    finishSync(std::current_exception(), nullptr);
    return true;
  }
  auto made = std::make_shared<std::shared_ptr<RecordingArchive>>(archive);
  auto failures = std::make_shared<std::vector<LibraryReceiveFailure>>();
  auto transport = options_.transport;
  std::stop_token stop = state_->syncStop.get_token();
  detach(
      [store, database, made, failures, transport, stop] {
        if (!*made) {
          fs::path downloads = RecordingArchive::downloadFolder(*store);
          auto link = transport ? transport(database, downloads)
                                : std::make_shared<CloudKitArchiveTransport>(database, downloads);
          // The archive keeps a reference to the store: the store must outlive it wherever the
          // last handle goes.
          *made = std::shared_ptr<RecordingArchive>(new RecordingArchive(*store, link, RecordingArchive::Role::receiver),
                                                    [store](RecordingArchive* archive) { delete archive; });
        }
        receivedWithFailures(**made, stop, *failures);
        throwIfStopped(stop);
      },
      [this, made, failures](std::exception_ptr error) {
        if (!error) showReceiveFailures(*failures);
        finishSync(error, *made);
      });
  return true;
}

void LibraryViewModel::finishSync(std::exception_ptr error, std::shared_ptr<RecordingArchive> archive) {
  if (archive) state_->archive = archive;
  if (!error) {
    auto failed = state_->receiveFailures.size();
    setCloudStatus(failed ? QString::fromUtf8(texts::kReceiveFailures).arg(failed)
                          : texts::withCloud(texts::kSynced, cloud_.name));
    if (signInNeeded_) {
      signInNeeded_ = false;
      emit signInChanged();
    }
  } else if (!cloudEnabled_) {
    setCloudStatus(texts::kCloudPaused);
  } else {
    showSyncError(error);
  }
  setSyncing(false);
  refresh();
  if (auto promise = std::exchange(state_->syncPromise, nullptr)) promise->finish();
}

void LibraryViewModel::showSyncError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskCancellation&) {
    setCloudStatus(texts::kSyncPaused);
  } catch (const cloud::CloudError& cloudError) {
    if (cloudError.kind() == cloud::CloudErrorKind::authenticationRequired) {
      setCloudStatus(texts::kSignInNeeded);
      signInNeeded_ = true;
      if (cloudError.signInURL()) signInURL_ = qs(*cloudError.signInURL());
      emit signInChanged();
    } else if (cloudError.kind() == cloud::CloudErrorKind::webAccessNotAllowed) {
      setCloudStatus(texts::kNoWebAccess);
    } else {
      setCloudStatus(texts::errorText(error));
    }
  } catch (...) {
    setCloudStatus(texts::errorText(error));
  }
}

void LibraryViewModel::showReceiveFailures(const std::vector<LibraryReceiveFailure>& failures) {
  state_->receiveFailures = failures;
  nameReceiveFailures();
}

void LibraryViewModel::nameReceiveFailures() {
  QStringList lines;
  for (const auto& failure : state_->receiveFailures) {
    const auto* found = row(qs(failure.recordingID).toLower());
    QString name = found ? found->displayTitle : qs(failure.recordingID).left(8);
    lines << name + QStringLiteral("：") + qs(failure.reason);
  }
  if (lines == receiveFailures_) return;
  receiveFailures_ = lines;
  emit receiveFailuresChanged();
}

// ---- Sign-in ----

void LibraryViewModel::signInStep(std::function<void(cloud::CloudKitWebServicesDatabase&, std::stop_token)> work,
                                  std::function<void()> succeeded) {
  if (!cloud_.webServices || signingIn_) return;
  std::shared_ptr<cloud::CloudKitWebServicesDatabase> web;
  try {
    web = webDatabase(database());
  } catch (...) {
    setMessage(texts::errorText(std::current_exception()));
    return;
  }
  if (!web) return;
  signingIn_ = true;
  emit signInChanged();
  std::stop_token stop = state_->signInStop.get_token();
  detach([web, stop, work] { work(*web, stop); },
         [this, succeeded](std::exception_ptr error) {
           signingIn_ = false;
           if (error) showSignInError(error);
           else succeeded();
           emit signInChanged();
         });
}

void LibraryViewModel::beginSignIn() {
  auto address = std::make_shared<std::optional<std::string>>();
  signInStep(
      [address](cloud::CloudKitWebServicesDatabase& web, std::stop_token stop) {
        *address = cloud::CloudSignIn(web).signInURL(stop);
      },
      [this, address] {
        if (*address) {
          signInURL_ = qs(**address);
          return;
        }
        // The stored sign-in still works.
        signInNeeded_ = false;
        signInURL_.clear();
        sync();
      });
}

void LibraryViewModel::completeSignIn(const QString& callbackLink) {
  std::string link = callbackLink.toStdString();
  signInStep(
      [link](cloud::CloudKitWebServicesDatabase& web, std::stop_token stop) { cloud::CloudSignIn(web).complete(link, stop); },
      [this] {
        signInNeeded_ = false;
        signInURL_.clear();
        sync();
      });
}

void LibraryViewModel::showSignInError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskCancellation&) {
  } catch (const cloud::CloudError& cloudError) {
    if (cloudError.kind() == cloud::CloudErrorKind::webAccessNotAllowed) {
      setCloudStatus(texts::kNoWebAccess);
      signInNeeded_ = false;
      signInURL_.clear();
    } else {
      setMessage(texts::errorText(error));
    }
  } catch (...) {
    setMessage(texts::errorText(error));
  }
}

// ---- Links and playing ----

void LibraryViewModel::openLink(const QString& link) {
  if (loading_) {
    state_->pendingLink = link;
    return;
  }
  auto malformed = [this] { setMessage(texts::kBadLink); };
  // Parsed by hand: QUrl folds the scheme and host to lower case, and both must match exactly.
  int colon = link.indexOf(QLatin1Char(':'));
  if (colon < 0 || link.left(colon) != QStringLiteral("sonvella")) return malformed();
  QString rest = link.mid(colon + 1);
  if (!rest.startsWith(QStringLiteral("//"))) return malformed();
  rest = rest.mid(2);
  int fragment = rest.indexOf(QLatin1Char('#'));
  if (fragment >= 0) rest.truncate(fragment);
  QString query;
  int question = rest.indexOf(QLatin1Char('?'));
  if (question >= 0) {
    query = rest.mid(question + 1);
    rest.truncate(question);
  }
  int slash = rest.indexOf(QLatin1Char('/'));
  QString host = slash < 0 ? rest : rest.left(slash);
  if (host != QStringLiteral("recording")) return malformed();
  QString path = slash < 0 ? QString() : QUrl::fromPercentEncoding(rest.mid(slash).toUtf8());
  while (path.startsWith(QLatin1Char('/'))) path.remove(0, 1);
  while (path.endsWith(QLatin1Char('/'))) path.chop(1);
  auto id = parseUUID(path.toLower().toStdString());
  if (!id) return malformed();

  const LibraryRecordingsModel::Row* found = nullptr;
  for (const auto& row : recordings_->rows())
    if (row.id.toLower() == qs(*id)) {
      found = &row;
      break;
    }
  if (!found) {
    setMessage(texts::kNotSynced);
    return;
  }
  std::optional<double> start = linkStartTime(query);
  playRecording(found->id, start ? *start : std::numeric_limits<double>::quiet_NaN());
}

void LibraryViewModel::playRecording(const QString& id, double start) {
  if (copyOperationID_ == id || !state_->store || !state_->player) return;
  const auto* found = row(id);
  if (!found || !isCompleteLocally(*found->summary)) return;
  fs::path folder;
  std::optional<LocalPhoneRecording> record;
  try {
    folder = state_->store->activeRecordDirectory(id.toStdString());
    record = state_->store->findRecord(id.toStdString());
  } catch (const std::exception&) {
    return;
  }
  if (!record) return;
  std::optional<double> at;
  // A time past the end starts at the last second rather than from the beginning.
  if (std::isfinite(start)) at = std::min(start, std::max(0.0, totalDuration(*record) - 1));
  QFuture<void> loaded = state_->player->load(*record, folder, at);
  auto* watcher = new QFutureWatcher<void>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, id] {
    watcher->deleteLater();
    if (state_->player->recordingID() != id) return;  // a newer load won
    setSelectedID(id);
    state_->player->play();
  });
  watcher->setFuture(loaded);
}

// ---- Local copy ----

void LibraryViewModel::copyOperation(const QString& id, const char* needsCloud,
                                     std::function<void(RecordingArchive&, const std::string&, std::stop_token)> work,
                                     std::function<void(std::exception_ptr)> done) {
  setCopyOperationID(id);
  auto* watcher = new QFutureWatcher<void>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [=, this] {
    watcher->deleteLater();
    auto archive = state_->archive;
    if (!archive || !cloudEnabled_) {
      setMessage(needsCloud);
      setCopyOperationID({});
      return;
    }
    std::string recordingID = id.toStdString();
    std::stop_token stop = state_->copyStop.get_token();
    detach([archive, recordingID, stop, work] { work(*archive, recordingID, stop); },
           [this, done](std::exception_ptr error) {
             done(error);
             setCopyOperationID({});
           });
  });
  watcher->setFuture(sync());
}

void LibraryViewModel::releaseLocalCopy(const QString& id) {
  if (!copyOperationID_.isEmpty() || !exportingID_.isEmpty()) {
    setMessage(texts::kWaitForOperation);
    return;
  }
  if (!row(id) || !state_->store) return;
  if (state_->player && state_->player->recordingID() == id) state_->player->stop();
  copyOperation(
      id, texts::kReleaseNeedsCloud,
      [](RecordingArchive& archive, const std::string& recordingID, std::stop_token stop) {
        archive.releaseLocalCopy(recordingID, stop);
      },
      [this](std::exception_ptr error) {
        if (error) {
          // The archive's own reason is not shown: the user only needs to know the audio stayed.
          setMessage(texts::kReleaseRefused);
          return;
        }
        setExportURL({});
        refresh();
      });
}

void LibraryViewModel::downloadLocalCopy(const QString& id) {
  if (!copyOperationID_.isEmpty()) return;
  if (!row(id) || !state_->store) return;
  copyOperation(
      id, texts::kDownloadNeedsCloud,
      [](RecordingArchive& archive, const std::string& recordingID, std::stop_token stop) {
        archive.download(recordingID, stop);
      },
      [this](std::exception_ptr error) {
        if (!error) {
          refresh();
          return;
        }
        showFailure(error);
      });
}

// ---- Export ----

void LibraryViewModel::exportRecording(const QString& id, const QString& destination) {
  if (copyOperationID_ == id || !exportingID_.isEmpty() || !state_->store) return;
  const auto* found = row(id);
  if (!found || !found->summary->hasManifest || !isCompleteLocally(*found->summary)) return;
  const std::string recordID = found->summary->id;
  auto store = state_->store;
  std::string generation = makeUUID();
  state_->exportGeneration = generation;
  setExportingID(id);
  setExportProgress(0);
  setExportURL({});
  setExportedID({});

  fs::path chosen;
  if (!destination.isEmpty())
    chosen = (destination.startsWith(QStringLiteral("file:")) ? QUrl(destination).toLocalFile() : destination).toStdString();
  auto written = std::make_shared<fs::path>();
  std::stop_token stop = state_->exportStop.get_token();
  detach(
      [this, recordID, store, chosen, written, generation, stop] {
        // A recording deleted before the worker started ends as silently as one deleted midway.
        checkStillPresent(*store, recordID, stop);
        fs::path folder = store->activeRecordDirectory(recordID);
        const LocalPhoneRecording record = store->loadRecord(recordID);
        if (!record.manifest) throw TaskCancellation();  // rebuilt meanwhile: nothing to export
        fs::path exports = folder / "exports";
        makeLibraryDirectory(exports);
        const LocalManifest& manifest = *record.manifest;
        std::string name = "录音-" + manifest.recordedAt.substr(0, 10) + "-" + recordID.substr(0, 8) + ".m4a";
        fs::path target = exports / name;
        auto progress = [this, generation](double fraction) {
          QMetaObject::invokeMethod(
              this,
              [this, generation, fraction] {
                if (state_->exportGeneration == generation) setExportProgress(fraction);
              },
              Qt::QueuedConnection);
        };
        exportAudio(manifest, folder, {LocalTimeRange{0, manifest.durationSeconds}}, target, progress, *store,
                    recordID, stop);
        *written = target;
        if (chosen.empty()) return;
        // The user's copy appears whole or not at all.
        fs::path partial = chosen;
        partial += ".part";
        fs::copy_file(target, partial, fs::copy_options::overwrite_existing);
        fs::rename(partial, chosen);
        *written = chosen;
      },
      [this, id, written, generation](std::exception_ptr error) {
        bool current = state_->exportGeneration == generation;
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

void LibraryViewModel::showFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const TaskCancellation&) {
  } catch (...) {
    setMessage(texts::errorText(error));
  }
}

// ---- Property setters ----

#define SONVELLA_SETTER(Name, Type, field, signal) \
  void LibraryViewModel::Name(Type value) {          \
    if (field == value) return;                      \
    field = value;                                   \
    emit signal();                                   \
  }

SONVELLA_SETTER(setMessage, const QString&, message_, messageChanged)
SONVELLA_SETTER(setLoading, bool, loading_, loadingChanged)
SONVELLA_SETTER(setSyncing, bool, syncing_, syncingChanged)
SONVELLA_SETTER(setCloudStatus, const QString&, cloudStatus_, cloudStatusChanged)
SONVELLA_SETTER(setCopyOperationID, const QString&, copyOperationID_, copyOperationIDChanged)
SONVELLA_SETTER(setExportingID, const QString&, exportingID_, exportingIDChanged)
SONVELLA_SETTER(setExportProgress, double, exportProgress_, exportProgressChanged)
SONVELLA_SETTER(setExportURL, const QUrl&, exportURL_, exportURLChanged)
SONVELLA_SETTER(setExportedID, const QString&, exportedID_, exportedIDChanged)
SONVELLA_SETTER(setSelectedID, const QString&, selectedID_, selectedIDChanged)
SONVELLA_SETTER(setLibraryBusy, bool, libraryBusy_, libraryBusyChanged)

#undef SONVELLA_SETTER

}  // namespace sonvella

// Compiled here rather than with the other headers' meta-objects, so code that uses the model
// without a player does not link the player's.
#include "moc_library_view_model.cpp"
