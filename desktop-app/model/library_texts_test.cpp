// What an arriving recording says is missing, the tray's short status, and errors in Chinese.
#include <QtTest>

#include <filesystem>
#include <system_error>

#include "desktop-app/model/library_texts.h"
#include "foundation/cancellation.h"
#include "platform/cloud/cloud_database.h"
#include "recording-library/phone_store.h"
#include "recording-library/recording_summary.h"

// Lets a recording serve as a test data column. The macro belongs at global scope, before the
// first addColumn or QFETCH that uses the type.
Q_DECLARE_METATYPE(sonvella::LocalPhoneRecording)

namespace sonvella {
namespace texts = library_texts;

namespace {

// A recording of `count` segments (indices from 1) of which `received` arrived.
LocalPhoneRecording recording(int count, std::vector<int> received, bool finalized = true) {
  LocalPhoneRecording record;
  record.id = "0e9b3e1c-9a49-4a55-8d2c-000000000001";
  LocalManifest manifest;
  manifest.finalized = finalized;
  for (int i = 1; i <= count; ++i) {
    LocalSegment segment;
    segment.index = i;
    manifest.segments.push_back(segment);
  }
  record.manifest = manifest;
  // Segment indices start at 1 and the vector at 0, hence the subtraction. Each received index
  // must lie within 1 and `count`, as the access is unchecked.
  for (int i : received) record.received[i] = manifest.segments[static_cast<size_t>(i - 1)];
  return record;
}

}  // namespace

// Qt Test runs each slot once per row of the slot with the same name plus _data.
class LibraryTextsTest : public QObject {
  Q_OBJECT

 private slots:
  void receivingTexts_data() {
    QTest::addColumn<LocalPhoneRecording>("record");
    QTest::addColumn<QString>("text");
    QTest::newRow("no manifest yet") << LocalPhoneRecording{} << "正在等待录音的清单";
    QTest::newRow("two missing") << recording(3, {1}) << "已收到 1/3 段，还差第 2、3 段";
    QTest::newRow("a gap") << recording(3, {1, 3}) << "已收到 2/3 段，还差第 2 段";
    // Eight segments are missing, 2 to 9. Six are named, and the closing number counts all eight,
    // not the two left out.
    QTest::newRow("many missing") << recording(9, {1}) << "已收到 1/9 段，还差第 2、3、4、5、6、7 段等 8 段";
    // With nothing missing, an unfinished recording still gets a text, because more segments may
    // follow.
    QTest::newRow("still recording") << recording(2, {1, 2}, false) << "仍在录音，已收到 2 段";
    QTest::newRow("still recording, one missing") << recording(2, {2}, false) << "仍在录音，已收到 1/2 段，还差第 1 段";
    QTest::newRow("all there") << recording(2, {1, 2}) << "";
  }
  void receivingTexts() {
    QFETCH(LocalPhoneRecording, record);
    QFETCH(QString, text);
    // Goes through summarize(), so the list of missing segments it derives is checked along with
    // the wording.
    QCOMPARE(texts::receivingText(summarize(record)), text);
  }

  void shortStatuses_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("tray");
    QTest::newRow("short stays") << "已与 iCloud 同步" << "已与 iCloud 同步";
    QTest::newRow("first clause") << "iCloud 暂不可用，录音仍保存在本机。" << "iCloud 暂不可用";
    // The first clause has 18 characters, below the limit of 20, so it is not cut.
    QTest::newRow("long first clause") << "此 iCloud 账号未开启网页访问，无法在这台电脑接收录音" << "此 iCloud 账号未开启网页访问";
    // Nineteen characters are kept and the ellipsis makes twenty.
    QTest::newRow("cut") << "正在与 本地云端 a-very-long-cloud-file.sqlite 同步" << "正在与 本地云端 a-very-lon…";
  }
  void shortStatuses() {
    QFETCH(QString, status);
    QFETCH(QString, tray);
    QCOMPARE(texts::shortStatus(status), tray);
  }

  void anotherCloudIsNeverCalledICloud_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("said");
    QTest::newRow("first") << "iCloud 暂不可用，录音仍保存在本机。" << "云端暂不可用，录音仍保存在本机。";
    QTest::newRow("between") << "找不到这条录音：本机和 iCloud 中都没有这个 ID。" << "找不到这条录音：本机和云端中都没有这个 ID。";
    // The space before the dot must survive, while the one before the name goes.
    QTest::newRow("before a dot") << "已存 iCloud · 本机副本已释放" << "已存云端 · 本机副本已释放";
    QTest::newRow("last") << "请先开启 iCloud" << "请先开启云端";
    QTest::newRow("none") << "网络连接失败，请检查网络后重试" << "网络连接失败，请检查网络后重试";
  }
  void anotherCloudIsNeverCalledICloud() {
    QFETCH(QString, text);
    QFETCH(QString, said);
    QCOMPARE(texts::forCloud(text, false), said);
    // The same text said of iCloud itself must come back unchanged.
    QCOMPARE(texts::forCloud(text, true), text);
  }

  // What the notification of a sync's new recordings says: a few titles, then how many in all.
  void arrivedRecordings_data() {
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("body");
    QTest::newRow("one") << QStringList{"晨会"} << "收到 1 段新录音" << "晨会";
    QTest::newRow("three") << QStringList{"晨会", "午餐", "散步"} << "收到 3 段新录音" << "晨会、午餐、散步";
    // Three names are shown and the number covers all five; exactly three titles get no number.
    QTest::newRow("five") << QStringList{"a", "b", "c", "d", "e"} << "收到 5 段新录音" << "a、b、c 等 5 段";
    // An empty title is not named but still counted, so one name is followed by a total of two.
    QTest::newRow("an untitled one") << QStringList{"", "晨会"} << "收到 2 段新录音" << "晨会 等 2 段";
  }
  void arrivedRecordings() {
    QFETCH(QStringList, titles);
    QFETCH(QString, title);
    QFETCH(QString, body);
    QCOMPARE(texts::arrivedTitle(titles.size()), title);
    QCOMPARE(texts::arrivedBody(titles), body);
  }

  void errorsReadInChinese() {
    // The generic parameter keeps the concrete exception type, which errorText() needs to pick its
    // catch clause.
    auto text = [](auto error) { return texts::errorText(std::make_exception_ptr(error)); };
    // The exception's own English message must not reach the user; the fixed text replaces it.
    QCOMPARE(text(cloud::CloudError(cloud::CloudErrorKind::notConfigured, "no CloudKit API token is configured")),
             QString(texts::kNotConfigured));
    // Neither a cloud nor a bridge error, so this one is worded by the shared userMessage() table.
    QCOMPARE(text(std::filesystem::filesystem_error("copy", std::make_error_code(std::errc::no_space_on_device))),
             QStringLiteral("磁盘空间不足，已有文件已保留"));
    // A cancellation yields an empty text, which tells the caller there is nothing to show.
    QCOMPARE(text(TaskCancellation()), QString());
  }
};

}  // namespace sonvella

// Runs with a core application only, so the tests need no display.
QTEST_GUILESS_MAIN(sonvella::LibraryTextsTest)
#include "library_texts_test.moc"
