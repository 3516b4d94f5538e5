// The sidebar's search over a list with the rows' roles: titles matched without regard to case,
// the hidden selection still looked up, local days of recordings, and a revision that follows
// the list.
#include <QAbstractListModel>
#include <QSignalSpy>
#include <QtTest>

#include <ctime>
#include <vector>

#include "desktop-app/model/recording_search_model.h"

namespace sonvella {
namespace {

struct Row {
  QString id;
  QString displayTitle;
  QString recordedAt;
};

// The roles the list model publishes, by the names the search reads.
class Rows final : public QAbstractListModel {
 public:
  explicit Rows(std::vector<Row> rows) : rows_(std::move(rows)) {}
  int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
  QVariant data(const QModelIndex& index, int role) const override {
    const Row& row = rows_.at(index.row());
    switch (role) {
      case Qt::UserRole: return row.id;
      case Qt::UserRole + 1: return row.displayTitle;
      case Qt::UserRole + 2: return row.recordedAt;
    }
    return {};
  }
  QHash<int, QByteArray> roleNames() const override {
    return {{Qt::UserRole, "id"}, {Qt::UserRole + 1, "displayTitle"}, {Qt::UserRole + 2, "recordedAt"}};
  }
  void rename(int row, const QString& title) {
    rows_.at(row).displayTitle = title;
    emit dataChanged(index(row), index(row));
  }

 private:
  std::vector<Row> rows_;
};

QStringList shownIDs(const RecordingSearchModel& search) {
  QStringList ids;
  for (int row = 0; row < search.rowCount(); ++row) ids << search.idAt(row);
  return ids;
}

}  // namespace

class RecordingSearchModelTest : public QObject {
  Q_OBJECT

  Rows rows_{{{"a", "Morning Meeting", "2026-03-01T01:00:00.000Z"},
              {"b", "晨会", "2026-03-01T17:30:00.000Z"},
              {"c", "meeting notes", "not a time"},
              {"d", "散步", "2026-03-02T02:00:00.000Z"}}};

 private slots:
  void initTestCase() {
    // UTC+8: 17:30 UTC on the 1st is the local 2nd.
    qputenv("TZ", "Asia/Shanghai");
    tzset();
  }

  void searchNarrowsByTitleInOrder_data() {
    QTest::addColumn<QString>("search");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("empty shows all") << "" << QStringList{"a", "b", "c", "d"};
    QTest::newRow("any case") << "MEETING" << QStringList{"a", "c"};
    QTest::newRow("Chinese") << "晨" << QStringList{"b"};
    QTest::newRow("no match") << "会议" << QStringList{};
  }
  void searchNarrowsByTitleInOrder() {
    QFETCH(QString, search);
    QFETCH(QStringList, shown);
    RecordingSearchModel model;
    model.setSourceModel(&rows_);
    model.setSearch(search);
    QCOMPARE(shownIDs(model), shown);
    QCOMPARE(model.totalCount(), 4);
    for (int row = 0; row < shown.size(); ++row) QCOMPARE(model.rowOf(shown[row]), row);
  }

  // The detail keeps showing a selection the search hides.
  void entriesAreFoundWhateverTheSearchHides() {
    RecordingSearchModel model;
    model.setSourceModel(&rows_);
    model.setSearch(QStringLiteral("散步"));
    QCOMPARE(model.rowOf(QStringLiteral("b")), -1);
    const QVariantMap entry = model.entry(QStringLiteral("b"));
    QCOMPARE(entry.value(QStringLiteral("displayTitle")).toString(), QStringLiteral("晨会"));
    QCOMPARE(entry.value(QStringLiteral("recordedAt")).toString(), QStringLiteral("2026-03-01T17:30:00.000Z"));
    QVERIFY(model.entry(QStringLiteral("zz")).isEmpty());
    QVERIFY(model.entry(QString()).isEmpty());
    QCOMPARE(model.idAt(5), QString());
  }

  // Local days, once each; a start that is not a time names no day.
  void daysAreLocal() {
    RecordingSearchModel model;
    model.setSourceModel(&rows_);
    QCOMPARE(model.days({}), (QStringList{"2026-03-01", "2026-03-02"}));
    QCOMPARE(model.days({QStringLiteral("b")}), QStringList{"2026-03-02"});
    QCOMPARE(model.days({QStringLiteral("c")}), QStringList{});
  }

  // A renamed row is searched by its new title, and the revision tells bindings on entry() so.
  void changesOfTheListAreFollowed() {
    Rows rows({{"a", "散步", "2026-03-01T01:00:00.000Z"}, {"b", "晨会", "2026-03-01T02:00:00.000Z"}});
    RecordingSearchModel model;
    model.setSourceModel(&rows);
    model.setSearch(QStringLiteral("会"));
    QSignalSpy revisions(&model, &RecordingSearchModel::revisionChanged);
    rows.rename(0, QStringLiteral("周会"));
    QCOMPARE(revisions.count(), 1);
    QCOMPARE(shownIDs(model), (QStringList{"a", "b"}));
    QCOMPARE(model.entry(QStringLiteral("a")).value(QStringLiteral("displayTitle")).toString(), QStringLiteral("周会"));
  }
};

}  // namespace sonvella

QTEST_GUILESS_MAIN(sonvella::RecordingSearchModelTest)
#include "recording_search_model_test.moc"
