#include "desktop-app/model/library_view_model.h"

#include <QTimer>

#include <unordered_map>

#include "agent-bridge/bridge_configuration.h"
#include "desktop-app/model/library_texts.h"
#include "foundation/files.h"
#include "foundation/uuid.h"
#include "offline-transcription/derived_maintenance.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/listing_memory.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace texts = library_texts;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

struct LibraryViewModel::State {
  std::unique_ptr<LibraryPlayer> player;
  std::optional<LibraryWriterLock> writerLock;
  std::shared_ptr<LocalPhoneStore> store;
  // Index files read by earlier refreshes (and runs, loaded by the first refresh); only the
  // refresh worker touches it, one at a time.
  std::shared_ptr<LocalListingMemory> listing;
  QTimer* busyTimer = nullptr;

  bool refreshRunning = false;
  bool refreshAgain = false;
  // Derived data is swept at the first pass, after a pass that saw entries go, and when the
  // installed model changed since the last sweep: finding what no recording still has reads
  // every index file of the library, too much for the pass after every sync.
  bool sweepPending = true;
  std::optional<std::string> sweptFingerprint;
  bool started = false;  // the first pass has ended
};

LibraryViewModel::LibraryViewModel(LibraryViewModelOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      // Workers wait on disks and the network, so they get threads of their own rather than the
      // pool the player's hashing uses.
      executor_(options_.executor ? options_.executor : makeThreadPoolExecutor(6)),
      recordings_(new LibraryRecordingsModel(this)),
      state_(std::make_unique<State>()) {
  Q_ASSERT(options_.preferences);
  if (options_.player) state_->player = options_.player(*options_.preferences);
  receiving_ = std::make_unique<LibraryReceiving>(
      *this, LibraryReceivingOptions{options_.preferences, options_.cloud, !options_.root, options_.transport});
  recordings_->setReleasedStatus(QString::fromUtf8(receiving_->wording().releasedStatus));
  actions_ = std::make_unique<RecordingActions>(*this, *receiving_);
  selection_ = std::make_unique<RecordingSelection>(*this, *actions_);
  transcripts_ = std::make_unique<LibraryTranscripts>(
      *this, *recordings_,
      LibraryTranscriptsOptions{options_.preferences, options_.agentExecutable, options_.transcriptFingerprint});
  connect(receiving_.get(), &LibraryReceiving::receivedRecordings, transcripts_.get(), &LibraryTranscripts::start);
  connect(receiving_.get(), &LibraryReceiving::receiveFailuresChanged, this,
          [this] { recordings_->setReceiveProblems(receiving_->receiveProblems()); });
  state_->busyTimer = new QTimer(this);
  state_->busyTimer->setSingleShot(true);
  connect(state_->busyTimer, &QTimer::timeout, this, [this] {
    openLibrary();
    if (!state_->store) return;
    refresh();
    // Receiving waited for the library, not for the next minute.
    receiving_->sync();
  });
  openLibrary();
  refresh();
}

LibraryViewModel::~LibraryViewModel() {
  receiving_->stopWork();
  actions_->stopWork();
  // Posted results of this work are dropped with the receivers' pending events.
  executor_->waitForDone();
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

std::shared_ptr<LocalPhoneStore> LibraryViewModel::openStore() const { return state_->store; }

bool LibraryViewModel::refreshing() const { return state_->refreshRunning; }

LibraryPlayer* LibraryViewModel::player() { return state_->player.get(); }

QObject* LibraryViewModel::playback() { return state_->player ? state_->player->object() : nullptr; }

void LibraryViewModel::detach(std::function<void()> work, std::function<void(std::exception_ptr)> done) {
  executor_->run(this, {}, [work = std::move(work)](std::stop_token) { work(); }, std::move(done));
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
        if (firstListing) *listing = store->listing().loadListingMemory();
        std::vector<std::shared_ptr<const LocalRecordingSummary>> listed = store->listing().listRecordingSummaries(*listing);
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
        store->listing().saveListingMemory(*listing);
      },
      [this, store, changes](std::exception_ptr error) {
        if (!error) {
          for (const auto& change : *changes) state_->sweepPending |= change.kind == LibraryRecordingsModel::Change::remove;
          recordings_->apply(std::move(*changes));
        }
        // A recording that failed part-way lists only now: name it by its title.
        receiving_->nameReceiveFailures();
        fs::path root = store->root();
        auto swept = std::make_shared<std::optional<std::optional<std::string>>>();
        detach(
            [root, swept, sweep = state_->sweepPending, last = state_->sweptFingerprint,
             fingerprintOf = transcripts_->fingerprintSource()] {
              BridgeConfiguration configuration{root, root / "agent", std::nullopt, std::nullopt};
              auto fingerprint = fingerprintOf(configuration.stateRoot);
              std::optional<std::string> current = fingerprint ? std::optional(fingerprint->digest()) : std::nullopt;
              if (!sweep && current == last) return;
              // Transcripts of another model go with it.
              runDerivedMaintenance(configuration, current);
              *swept = current;
            },
            [this, swept](std::exception_ptr maintenanceError) {
              if (maintenanceError) setMessage(texts::kCleanupFailed);
              if (*swept) {
                state_->sweepPending = false;
                state_->sweptFingerprint = **swept;
              }
              transcripts_->updateMarks();
              if (!std::exchange(state_->started, true)) transcripts_->start();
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
              selection_->openPendingLink();
            });
      });
}

// ---- Property setters ----

void LibraryViewModel::setMessage(const QString& value) {
  if (message_ == value) return;
  message_ = value;
  emit messageChanged();
}

void LibraryViewModel::setLoading(bool value) {
  if (loading_ == value) return;
  loading_ = value;
  emit loadingChanged();
}

void LibraryViewModel::setLibraryBusy(bool value) {
  if (libraryBusy_ == value) return;
  libraryBusy_ = value;
  emit libraryBusyChanged();
}

}  // namespace sonvella

// Compiled here rather than with the other headers' meta-objects, so code that uses the model
// without a player does not link the player's.
#include "moc_library_view_model.cpp"
