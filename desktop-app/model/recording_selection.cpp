#include "desktop-app/model/recording_selection.h"

#include <QFutureWatcher>
#include <QUrlQuery>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "desktop-app/model/library_texts.h"
#include "foundation/uuid.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace texts = library_texts;

namespace {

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

// The whole entry as the store holds it now; nullopt when it is gone or unreadable.
std::optional<LocalPhoneRecording> currentRecord(const LocalPhoneStore& store, const QString& id) {
  try {
    return store.findRecord(id.toStdString());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

RecordingSelection::RecordingSelection(LibraryContext& library, RecordingActions& actions, QObject* parent)
    : QObject(parent), library_(library), actions_(actions) {
  const LibraryRecordingsModel* list = &library_.recordingList();
  for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
    connect(list, signal, this, &RecordingSelection::followSelection);
  connect(list, &QAbstractItemModel::dataChanged, this, &RecordingSelection::followSelection);
  connect(list, &QAbstractItemModel::modelReset, this, &RecordingSelection::followSelection);
  connect(&actions_, &RecordingActions::copyOperationIDChanged, this, &RecordingSelection::followSelection);
}

void RecordingSelection::select(const QString& id) {
  if (selectedID_ == id) return;
  selectedID_ = id;
  emit selectedIDChanged();
  followSelection();
}

QString RecordingSelection::taskKey() const {
  const LibraryRecordingsModel& list = library_.recordingList();
  int row = selectedID_.isEmpty() ? -1 : list.indexOf(selectedID_);
  if (row < 0) return {};
  QModelIndex at = list.index(row);
  auto flag = [&](int role) { return list.data(at, role).toBool() ? QStringLiteral("true") : QStringLiteral("false"); };
  return selectedID_ + "-" + flag(LibraryRecordingsModel::IsCompleteLocallyRole) + "-" +
         QString::number(list.data(at, LibraryRecordingsModel::GenerationRole).toLongLong()) + "-" +
         flag(LibraryRecordingsModel::LocalCopyReleasedRole) + "-" +
         (actions_.copyOperationID() == selectedID_ ? QStringLiteral("true") : QStringLiteral("false"));
}

void RecordingSelection::followSelection() {
  QString key = taskKey();
  if (key == taskKey_) return;
  taskKey_ = key;
  if (!key.isEmpty()) runTask(selectedID_);
}

void RecordingSelection::runTask(const QString& id) {
  LibraryPlayer* player = library_.player();
  auto store = library_.openStore();
  if (!player || !store) return;
  auto record = currentRecord(*store, id);
  if (!record) return;
  if (!isCompleteLocally(*record)) {
    player->stop();
    return;
  }
  if (actions_.copyOperationID() == id || linkLoadID_ == id) return;
  try {
    player->load(*record, store->activeRecordDirectory(id.toStdString()), std::nullopt);
  } catch (const std::exception&) {
    // A recording deleted meanwhile: the next refresh takes it off the list.
  }
}

void RecordingSelection::openPendingLink() {
  if (!pendingLink_) return;
  QString link = *pendingLink_;
  pendingLink_.reset();
  openLink(link);
}

void RecordingSelection::openLink(const QString& link) {
  if (library_.loading()) {
    pendingLink_ = link;
    return;
  }
  auto malformed = [this] { library_.setMessage(texts::kBadLink); };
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

  QString found;
  for (const auto& row : library_.recordingList().rows())
    if (row.id.toLower() == QString::fromStdString(*id)) {
      found = row.id;
      break;
    }
  if (found.isEmpty()) {
    library_.setMessage(texts::kNotSynced);
    return;
  }
  // A recording without its audio here is shown, with what it needs before it can play.
  const LibraryRecordingsModel& list = library_.recordingList();
  const QModelIndex at = list.index(list.indexOf(found));
  if (!list.data(at, LibraryRecordingsModel::IsCompleteLocallyRole).toBool()) {
    select(found);
    library_.setMessage(list.data(at, LibraryRecordingsModel::LocalCopyReleasedRole).toBool() ? texts::kLinkReleased
                                                                                              : texts::kLinkArriving);
    return;
  }
  std::optional<double> start = linkStartTime(query);
  playRecording(found, start ? *start : std::numeric_limits<double>::quiet_NaN());
}

void RecordingSelection::playRecording(const QString& id, double start) {
  LibraryPlayer* player = library_.player();
  auto store = library_.openStore();
  if (actions_.copyOperationID() == id || !store || !player) return;
  if (library_.recordingList().indexOf(id) < 0) return;
  auto record = currentRecord(*store, id);
  if (!record || !isCompleteLocally(*record)) return;
  fs::path folder;
  try {
    folder = store->activeRecordDirectory(id.toStdString());
  } catch (const std::exception&) {
    return;
  }
  std::optional<double> at;
  // A time past the end starts at the last second rather than from the beginning.
  if (std::isfinite(start)) at = std::min(start, std::max(0.0, totalDuration(*record) - 1));
  linkLoadID_ = id;
  QFuture<void> loaded = player->load(*record, folder, at);
  auto* watcher = new QFutureWatcher<void>(this);
  connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, player, id] {
    watcher->deleteLater();
    if (linkLoadID_ == id) linkLoadID_.clear();
    if (player->recordingID() != id) return;  // a newer load won
    select(id);
    player->play();
  });
  watcher->setFuture(loaded);
}

}  // namespace sonvella

// Compiled here rather than with the other headers' meta-objects, so code that uses the model
// without a player does not link the player's.
#include "moc_recording_selection.cpp"
