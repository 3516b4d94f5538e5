/*
 * Holds recording rows for Qt views and moves from one list to the next in small steps instead of
 * a model reset. makeRow() turns a summary into a row with its texts worked out once, diff()
 * compares two row lists, and apply() plays the resulting steps into rows_. The steps are
 * positions, so they fit only the rows they were computed from, in the order given. data()
 * combines a row with transcript marks, receive problems and the released status, which are set
 * apart from the rows and survive a refresh.
 */
#include "desktop-app/model/library_recordings_model.h"

#include "desktop-app/model/library_texts.h"
#include "desktop-app/model/recording_dates.h"
#include "recording-library/display_texts.h"

#include <unordered_map>

namespace sonvella {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// Touches no member of a model, only the summary passed in, which must not be null.
LibraryRecordingsModel::Row LibraryRecordingsModel::makeRow(std::shared_ptr<const LocalRecordingSummary> summary) {
  LibraryRecordingsModel::Row row;
  row.id = qs(summary->id);
  row.displayTitle = qs(displayTitle(*summary));
  row.statusLine = qs(statusLine(*summary));
  // One wording for a recording kept on this computer, in the list as in the detail.
  if (row.statusLine.startsWith(QStringLiteral("已保存")))
    row.statusLine.replace(0, 3, QStringLiteral("已存电脑"));
  // Without a manifest recordedAt stays invalid, and data() tests that to choose the day header
  // and the row title.
  if (summary->hasManifest) row.recordedAt = recording_dates::localStart(qs(summary->recordedAt));
  // Moved last, because the lines above still read through the pointer.
  row.summary = std::move(summary);
  return row;
}

LibraryRecordingsModel::LibraryRecordingsModel(QObject* parent) : QAbstractListModel(parent) {}

int LibraryRecordingsModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QHash<int, QByteArray> LibraryRecordingsModel::roleNames() const {
  return {{IdRole, "id"},
          {DisplayTitleRole, "displayTitle"},
          {StatusLineRole, "statusLine"},
          {TotalDurationRole, "totalDuration"},
          {IsCompleteLocallyRole, "isCompleteLocally"},
          {LocalCopyReleasedRole, "localCopyReleased"},
          {GenerationRole, "generation"},
          {RecordedAtRole, "recordedAt"},
          {TimeZoneRole, "timeZone"},
          {FinalizedRole, "finalized"},
          {InterruptedRole, "interrupted"},
          {SegmentCountRole, "segmentCount"},
          {ReceivedCountRole, "receivedCount"},
          {CustomTitleRole, "customTitle"},
          {HasManifestRole, "hasManifest"},
          {DayTitleRole, "dayTitle"},
          {LocalTimeRole, "localTime"},
          {RecordedTextRole, "recordedText"},
          {ReceivingTextRole, "receivingText"},
          {ExportNameRole, "exportName"},
          {TranscriptRole, "transcript"},
          {TranscriptTextRole, "transcriptText"},
          {ReceiveProblemRole, "receiveProblem"},
          {RowTitleRole, "rowTitle"}};
}

QVariant LibraryRecordingsModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
  const Row& row = rows_[static_cast<size_t>(index.row())];
  const LocalRecordingSummary& summary = *row.summary;
  switch (role) {
    case Qt::DisplayRole:
    case DisplayTitleRole: return row.displayTitle;
    case IdRole: return row.id;
    case StatusLineRole: {
      // Problems are keyed by lower-case id, so the row's id is lowered for the lookup. A complete
      // recording ignores a leftover problem. The order is problem first, then the released text,
      // then the line makeRow() stored.
      QString problem = isCompleteLocally(summary) ? QString() : problems_.value(row.id.toLower());
      if (!problem.isEmpty()) return problem;
      // The library names the user's iCloud; the model knows which cloud the audio stays in.
      return summary.hasManifest && summary.localCopyReleased && !releasedStatus_.isEmpty() ? releasedStatus_
                                                                                          : row.statusLine;
    }
    case ReceiveProblemRole: return isCompleteLocally(summary) ? QString() : problems_.value(row.id.toLower());
    case TotalDurationRole: return summary.totalDuration;
    case IsCompleteLocallyRole: return isCompleteLocally(summary);
    case LocalCopyReleasedRole: return summary.localCopyReleased;
    case GenerationRole: return static_cast<qint64>(summary.generation);
    case RecordedAtRole: return qs(summary.recordedAt);
    case TimeZoneRole: return summary.timeZoneIdentifier ? qs(*summary.timeZoneIdentifier) : QString();
    case FinalizedRole: return summary.finalized;
    case InterruptedRole: return summary.interrupted;
    case SegmentCountRole: return static_cast<int>(summary.segmentCount);
    case ReceivedCountRole: return static_cast<int>(summary.receivedCount);
    case CustomTitleRole: return summary.customTitle ? qs(*summary.customTitle) : QString();
    case HasManifestRole: return summary.hasManifest;
    case DayTitleRole:
      // Worked out on each call, not stored in the row, since the wording depends on the current
      // date.
      return row.recordedAt.isValid() ? recording_dates::dayTitle(row.recordedAt.date(), QDate::currentDate())
                                      : QStringLiteral("正在接收");
    case LocalTimeRole: return recording_dates::timeText(row.recordedAt);
    case RecordedTextRole: return recording_dates::dateTimeText(row.recordedAt);
    case ReceivingTextRole: return isCompleteLocally(summary) ? QString() : library_texts::receivingText(summary);
    // A custom title wins. Without one, a row with a valid start gets the untitled text, and a row
    // still lacking its manifest keeps its display title.
    case RowTitleRole:
      // The day's header and the row's time already say when; the date and time again as its
      // title would say it twice.
      return summary.customTitle && !summary.customTitle->empty() ? row.displayTitle
             : row.recordedAt.isValid()                           ? QString::fromUtf8(library_texts::kUntitled)
                                                                  : row.displayTitle;
    case ExportNameRole:
      return recording_dates::exportFileName(summary.customTitle ? qs(*summary.customTitle) : QString(), row.recordedAt);
    case TranscriptRole:
    case TranscriptTextRole: {
      // Ready needs only the id in the set, matched exactly as the row holds it. Waiting also
      // needs complete audio, so an incomplete recording without a transcript gets an empty text
      // for both roles.
      const bool ready = transcriptsShown_ && transcribed_.contains(row.id);
      // Waiting only where a run can make it: audio complete on this computer.
      const bool waiting = transcriptsShown_ && !ready && isCompleteLocally(summary);
      if (role == TranscriptRole) return ready ? QStringLiteral("ready") : waiting ? QStringLiteral("waiting") : QString();
      return ready     ? QString::fromUtf8(library_texts::kTranscriptReady)
             : waiting ? QString::fromUtf8(library_texts::kTranscriptWaiting)
                       : QString();
    }
    default: return {};
  }
}

void LibraryRecordingsModel::setTranscripts(bool shown, QSet<QString> ready) {
  // An unchanged state emits nothing, so views do not reread every row after a refresh that
  // brought no news.
  if (shown == transcriptsShown_ && ready == transcribed_) return;
  transcriptsShown_ = shown;
  transcribed_ = std::move(ready);
  // The check for rows matters because index(rowCount() - 1) would be invalid on an empty list.
  // Naming the two roles spares views from rereading the others.
  if (!rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {TranscriptRole, TranscriptTextRole});
}

void LibraryRecordingsModel::setReceiveProblems(QHash<QString, QString> problems) {
  if (problems == problems_) return;
  // Keys must already be lower case, as data() lowers only the row's side of the lookup.
  problems_ = std::move(problems);
  if (!rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {StatusLineRole, ReceiveProblemRole});
}

void LibraryRecordingsModel::setReleasedStatus(const QString& text) {
  if (text == releasedStatus_) return;
  // An empty text switches the override off, and released rows show their own status line again.
  releasedStatus_ = text;
  if (!rows_.empty()) emit dataChanged(index(0), index(rowCount() - 1), {StatusLineRole});
}

int LibraryRecordingsModel::indexOf(const QString& id) const {
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

QVariantMap LibraryRecordingsModel::get(const QString& id) const {
  QVariantMap values;
  int at = indexOf(id);
  if (at < 0) return values;
  // The local variable hides the inherited index() from here on, hence the explicit this->.
  QModelIndex index = this->index(at);
  const auto names = roleNames();
  for (auto it = names.begin(); it != names.end(); ++it) values.insert(QString::fromUtf8(it.value()), data(index, it.key()));
  return values;
}

// Works in two passes: removals first, then a walk over `next` that inserts, moves or updates
// until each position matches. Positions in a step refer to the list as the earlier steps leave
// it.
std::vector<LibraryRecordingsModel::Change> LibraryRecordingsModel::diff(const Rows& current, const Rows& next) {
  std::vector<Change> changes;
  std::unordered_map<QString, size_t> nextIndex;
  nextIndex.reserve(next.size());
  for (size_t i = 0; i < next.size(); ++i) nextIndex.emplace(next[i].id, i);

  // Removals from the back, so earlier positions stay valid.
  for (size_t end = current.size(); end > 0;) {
    if (nextIndex.count(current[end - 1].id)) {
      --end;
      continue;
    }
    // Neighbouring removals become one step. From A B C D to A D, D is kept, then C and B form the
    // single removal 1 to 2.
    size_t first = end - 1;
    while (first > 0 && !nextIndex.count(current[first - 1].id)) --first;
    changes.push_back({Change::remove, static_cast<int>(first), static_cast<int>(end - 1), 0, {}});
    end = first;
  }
  std::vector<const Row*> work;
  work.reserve(next.size());
  // Only the presence of a key counts; the bool is never read.
  std::unordered_map<QString, bool> kept;
  kept.reserve(current.size());
  for (const Row& row : current)
    if (nextIndex.count(row.id)) {
      work.push_back(&row);
      kept.emplace(row.id, true);
    }

  auto update = [&](size_t at) {
    Change* last = changes.empty() ? nullptr : &changes.back();
    // Extends the previous step only if it is an update ending just above this row. An insert or
    // move in between starts a new update, which keeps the steps in order.
    if (last && last->kind == Change::update && last->last + 1 == static_cast<int>(at)) {
      last->last = static_cast<int>(at);
      last->rows.push_back(next[at]);
    } else {
      changes.push_back({Change::update, static_cast<int>(at), static_cast<int>(at), 0, {next[at]}});
    }
  };

  // Before each pass, work[0..i) has the same ids in the same order as next[0..i).
  for (size_t i = 0; i < next.size(); ++i) {
    const Row& wanted = next[i];
    if (!kept.count(wanted.id)) {
      size_t count = 1;
      while (i + count < next.size() && !kept.count(next[i + count].id)) ++count;
      // The last field is the final row the run will occupy, as beginInsertRows() expects: two new
      // rows on top give 0 and 1.
      Change insert{Change::insert, static_cast<int>(i), static_cast<int>(i + count - 1), 0, {}};
      insert.rows.assign(next.begin() + static_cast<std::ptrdiff_t>(i),
                         next.begin() + static_cast<std::ptrdiff_t>(i + count));
      changes.push_back(std::move(insert));
      std::vector<const Row*> added;
      for (size_t k = 0; k < count; ++k) added.push_back(&next[i + k]);
      // The new rows must enter `work` too, or later positions would be off by the length of the
      // run.
      work.insert(work.begin() + static_cast<std::ptrdiff_t>(i), added.begin(), added.end());
      // Skips the run; the loop's own increment takes the last step.
      i += count - 1;
      continue;
    }
    if (work[i]->id != wanted.id) {
      // The search needs no bound: the id is kept and everything before i is settled, so with
      // unique ids it lies further down.
      size_t from = i + 1;
      while (work[from]->id != wanted.id) ++from;
      // Rows only ever move up. From A B C to C A B this is one move, 2 to 0, after which A and B
      // already match.
      changes.push_back({Change::move, static_cast<int>(from), static_cast<int>(from), static_cast<int>(i), {}});
      std::rotate(work.begin() + static_cast<std::ptrdiff_t>(i), work.begin() + static_cast<std::ptrdiff_t>(from),
                  work.begin() + static_cast<std::ptrdiff_t>(from + 1));
    }
    // The pointer test is a shortcut for a shared summary; otherwise the contents decide. A row
    // whose summary is equal keeps its old object and causes no signal.
    if (work[i]->summary != wanted.summary && !(*work[i]->summary == *wanted.summary)) update(i);
  }
  return changes;
}

// Each change to rows_ sits between Qt's begin and end calls, so views see the old list before and
// the new one after.
void LibraryRecordingsModel::apply(std::vector<Change> changes) {
  int before = rowCount();
  for (Change& change : changes) {
    // Taken anew for each step, since the previous erase or insert may have invalidated iterators.
    // For an append it equals end().
    auto first = rows_.begin() + change.first;
    switch (change.kind) {
      case Change::remove:
        beginRemoveRows({}, change.first, change.last);
        rows_.erase(first, rows_.begin() + change.last + 1);
        endRemoveRows();
        break;
      case Change::insert:
        beginInsertRows({}, change.first, change.last);
        rows_.insert(first, std::make_move_iterator(change.rows.begin()), std::make_move_iterator(change.rows.end()));
        endInsertRows();
        break;
      case Change::move:
        // Qt counts the destination as before the move, which for an upward move is simply the new
        // row. The rotation then shifts the rows between down by one.
        beginMoveRows({}, change.first, change.first, {}, change.to);
        std::rotate(rows_.begin() + change.to, first, first + 1);
        endMoveRows();
        break;
      case Change::update:
        std::move(change.rows.begin(), change.rows.end(), first);
        // No roles are named, so views reread them all; a new summary can alter any of them.
        emit dataChanged(index(change.first), index(change.last));
        break;
    }
  }
  // Sent once after all steps, and only for a net difference: one removal plus one insert stays
  // silent.
  if (rowCount() != before) emit countChanged();
}

}  // namespace sonvella
