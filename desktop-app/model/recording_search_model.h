#pragma once
// The sidebar's view of the recordings: those whose title contains the search text, compared
// without regard to case in the user's locale, in the model's order. Also looks entries up by id
// for the detail, which keeps showing a selection the search hides.
#include <QLocale>
#include <QSortFilterProxyModel>
#include <QVariantMap>

namespace sonvella {

class RecordingSearchModel : public QSortFilterProxyModel {
  Q_OBJECT
  Q_PROPERTY(QString search READ search WRITE setSearch NOTIFY searchChanged)
  // Entries of the whole list, whatever the search hides.
  Q_PROPERTY(int totalCount READ totalCount NOTIFY revisionChanged)
  // Rises on every change of the underlying list, so bindings on entry() are re-evaluated.
  Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

 public:
  explicit RecordingSearchModel(QObject* parent = nullptr);

  QString search() const { return search_; }
  void setSearch(const QString& search);
  int totalCount() const;
  int revision() const { return revision_; }
  void setLocale(const QLocale& locale) { locale_ = locale; invalidateRowsFilter(); }

  // Every role of the entry whose "id" is `id`, by role name; empty when there is none.
  Q_INVOKABLE QVariantMap entry(const QString& id) const;
  // The row of `id` among those the search shows, or -1; and the id shown in `row`, or empty.
  Q_INVOKABLE int rowOf(const QString& id) const;
  Q_INVOKABLE QString idAt(int row) const;
  // The local days ("yyyy-MM-dd") of the given recordings, or of all of them for an empty list.
  Q_INVOKABLE QStringList days(const QStringList& ids) const;

 signals:
  void searchChanged();
  void revisionChanged();

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  void watchSource();
  int roleOf(const QByteArray& name) const;

  QString search_;
  QString foldedSearch_;
  QLocale locale_;
  int revision_ = 0;
  QList<QMetaObject::Connection> sourceConnections_;
};

}  // namespace sonvella
