/*
 * Narrows a source list of recordings to the titles that contain the search text, and counts the
 * changes of that list. rowOf() and idAt() work on the proxy's own filtered rows, while entry(),
 * days() and totalCount() read the source directly and so reach hidden rows too. Roles are looked
 * up by name, which ties the code to role names rather than to one model class. watchSource() must
 * run again for each new source, which the constructor's connection sees to.
 */
#include "desktop-app/model/recording_search_model.h"

#include <QDateTime>

namespace sonvella {

RecordingSearchModel::RecordingSearchModel(QObject* parent) : QSortFilterProxyModel(parent) {
  connect(this, &QAbstractProxyModel::sourceModelChanged, this, &RecordingSearchModel::watchSource);
}

void RecordingSearchModel::setSearch(const QString& search) {
  if (search == search_) return;
  search_ = search;
  // filterAcceptsRow() folds titles the same way, so "MEETING" becomes "meeting" and is found in
  // "Morning Meeting".
  foldedSearch_ = locale_.toLower(search).toCaseFolded();
  invalidateRowsFilter();
  emit searchChanged();
}

int RecordingSearchModel::totalCount() const { return sourceModel() ? sourceModel()->rowCount() : 0; }

int RecordingSearchModel::roleOf(const QByteArray& name) const {
  if (!sourceModel()) return -1;
  const auto roles = sourceModel()->roleNames();
  for (auto it = roles.begin(); it != roles.end(); ++it)
    if (it.value() == name) return it.key();
  return -1;
}

bool RecordingSearchModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  if (foldedSearch_.isEmpty()) return true;
  const QString title = sourceModel()->index(sourceRow, 0, sourceParent).data(roleOf("displayTitle")).toString();
  return locale_.toLower(title).toCaseFolded().contains(foldedSearch_);
}

QVariantMap RecordingSearchModel::entry(const QString& id) const {
  QVariantMap values;
  if (!sourceModel() || id.isEmpty()) return values;
  const int idRole = roleOf("id");
  const auto roles = sourceModel()->roleNames();
  for (int row = 0; row < sourceModel()->rowCount(); ++row) {
    const QModelIndex index = sourceModel()->index(row, 0);
    if (index.data(idRole).toString() != id) continue;
    for (auto it = roles.begin(); it != roles.end(); ++it) values.insert(QString::fromUtf8(it.value()), index.data(it.key()));
    break;
  }
  return values;
}

int RecordingSearchModel::rowOf(const QString& id) const {
  // An id that cannot be read comes back as an empty string, so an empty id could match such a
  // row.
  if (id.isEmpty()) return -1;
  const int idRole = roleOf("id");
  for (int row = 0; row < rowCount(); ++row)
    if (index(row, 0).data(idRole).toString() == id) return row;
  return -1;
}

QString RecordingSearchModel::idAt(int row) const {
  if (row < 0 || row >= rowCount()) return {};
  return index(row, 0).data(roleOf("id")).toString();
}

QStringList RecordingSearchModel::days(const QStringList& ids) const {
  QStringList found;
  if (!sourceModel()) return found;
  const int idRole = roleOf("id");
  const int startRole = roleOf("recordedAt");
  if (idRole < 0 || startRole < 0) return found;
  for (int row = 0; row < sourceModel()->rowCount(); ++row) {
    const QModelIndex index = sourceModel()->index(row, 0);
    if (!ids.isEmpty() && !ids.contains(index.data(idRole).toString())) continue;
    const QDateTime start = QDateTime::fromString(index.data(startRole).toString(), Qt::ISODateWithMs);
    if (!start.isValid()) continue;
    // The day is taken after the shift to local time: in UTC+8, 17:30 UTC on the 1st is 01:30 on
    // the 2nd.
    const QString day = start.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd"));
    // Days keep the order in which the source first names them; they are not sorted.
    if (!found.contains(day)) found << day;
  }
  return found;
}

void RecordingSearchModel::watchSource() {
  // A replaced source that lives on would otherwise keep raising the revision.
  for (const auto& connection : sourceConnections_) disconnect(connection);
  sourceConnections_.clear();
  auto bump = [this] {
    ++revision_;
    emit revisionChanged();
  };
  if (QAbstractItemModel* source = sourceModel()) {
    sourceConnections_ << connect(source, &QAbstractItemModel::dataChanged, this, bump)
                       << connect(source, &QAbstractItemModel::rowsInserted, this, bump)
                       << connect(source, &QAbstractItemModel::rowsRemoved, this, bump)
                       << connect(source, &QAbstractItemModel::rowsMoved, this, bump)
                       << connect(source, &QAbstractItemModel::modelReset, this, bump)
                       << connect(source, &QAbstractItemModel::layoutChanged, this, bump);
  }
  // A change of source, even to none, counts as a change of the list.
  bump();
}

}  // namespace sonvella
