// Day headers, row times and export names, in a fixed local time zone.
#include <QtTest>

#include <ctime>

#include "desktop-app/model/recording_dates.h"

namespace sonvella {

class RecordingDatesTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    // UTC+8 all year, so a recording made at 23:30 UTC belongs to the next local day.
    qputenv("TZ", "Asia/Shanghai");
    tzset();
  }

  void dayTitles_data() {
    QTest::addColumn<QDate>("day");
    QTest::addColumn<QString>("title");
    const QDate today(2026, 12, 14);
    QTest::newRow("today") << today << "今天";
    QTest::newRow("yesterday") << today.addDays(-1) << "昨天";
    QTest::newRow("earlier this year") << QDate(2026, 12, 12) << "12月12日 星期六";
    QTest::newRow("another year") << QDate(2025, 12, 12) << "2025年12月12日 星期五";
    QTest::newRow("yesterday across the new year") << QDate(2026, 12, 31) << "12月31日 星期四";
  }
  void dayTitles() {
    QFETCH(QDate, day);
    QFETCH(QString, title);
    QCOMPARE(recording_dates::dayTitle(day, QDate(2026, 12, 14)), title);
    QCOMPARE(recording_dates::dayTitle(QDate(2026, 12, 31), QDate(2027, 1, 1)), QStringLiteral("昨天"));
  }

  void localTimesFollowTheComputersZone() {
    const QDateTime start = recording_dates::localStart(QStringLiteral("2026-12-11T23:30:05.250Z"));
    QVERIFY(start.isValid());
    QCOMPARE(start.date(), QDate(2026, 12, 12));
    QCOMPARE(recording_dates::timeText(start), QStringLiteral("07:30"));
    QCOMPARE(recording_dates::dateTimeText(start), QStringLiteral("2026年12月12日 星期六 07:30"));
    QVERIFY(!recording_dates::localStart(QStringLiteral("yesterday")).isValid());
    QCOMPARE(recording_dates::timeText(QDateTime()), QString());
  }

  void exportNames_data() {
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("name");
    QTest::newRow("titled") << "晨会" << "晨会 2026-12-12.m4a";
    QTest::newRow("untitled") << "" << "录音 2026-12-12.m4a";
    QTest::newRow("blank") << "  " << "录音 2026-12-12.m4a";
    QTest::newRow("separators") << "a/b\\c:d" << "a-b-c-d 2026-12-12.m4a";
    QTest::newRow("hidden file") << ".plan" << "-plan 2026-12-12.m4a";
  }
  void exportNames() {
    QFETCH(QString, title);
    QFETCH(QString, name);
    // Local date, not UTC: 23:30 UTC on the 11th is the 12th here.
    const QDateTime start = recording_dates::localStart(QStringLiteral("2026-12-11T23:30:00Z"));
    QCOMPARE(recording_dates::exportFileName(title, start), name);
  }
};

}  // namespace sonvella

QTEST_GUILESS_MAIN(sonvella::RecordingDatesTest)
#include "recording_dates_test.moc"
