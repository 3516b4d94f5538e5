// The library view model over real libraries, a real embedded cloud filled by the simulated phone,
// the cloud server for the browser sign-in, the real export and the real player. Work that must be
// caught midway is held at a known point: the store's lock, the maintenance lock, or a gate in the
// archive's transport.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <mutex>

#include "cloud-archive/archive_transport.h"
#include "cloud-archive/cloud_location.h"
#include "desktop-app/model/library_view_model.h"
#include "foundation/cancellation.h"
#include "foundation/file_lock.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/uuid.h"
#include "platform/cloud/cloudkit_web_services_database.h"
#include "platform/cloud/local_cloud_database.h"
#include "recording-library/library_writer_lock.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/cloud_server_process.h"
#include "tests/support/gated_archive_transport.h"
#include "tests/support/run_process.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace texts = library_texts;
using testing::LibraryBuilder;
using testing::RecordingSpec;
using testing::GatedArchiveTransport;

namespace {

const std::string kBin = SONVELLA_BIN_DIR;

// Runs the event loop until `done` holds; false after `ms`.
bool waitUntil(const std::function<bool()>& done, int ms = 60000) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

bool waitFor(const QFuture<void>& future) {
  return waitUntil([&] { return future.isFinished(); });
}

// One temporary world: a library made by the builder, preferences, and an embedded cloud that a
// simulated phone uploads into.
struct World {
  QTemporaryDir dir;
  fs::path folder = dir.path().toStdString();
  fs::path root = folder / "library";
  fs::path cloudFile = folder / "cloud.sqlite";
  // The phone's cloud exists before a receiver opens it: a receiver never creates one.
  bool cloudMade = (cloud::LocalCloudDatabase(cloudFile), true);
  fs::path phoneLibrary = folder / "phone";
  SettingsPreferences preferences{QString::fromStdString((folder / "preferences.ini").string())};
  LibraryBuilder builder{root};
  std::shared_ptr<GatedArchiveTransport> gate;

  LibraryViewModelOptions options(bool withCloudGate = false) {
    LibraryViewModelOptions made;
    made.root = root;
    made.preferences = &preferences;
    made.cloud = LibraryCloud::location(cloudFile.string());
    made.player = makeRecordingPlayer;
    made.busyRetryInterval = std::chrono::milliseconds(20);
    if (withCloudGate) {
      made.transport = [this](std::shared_ptr<cloud::CloudDatabase> database, const fs::path& downloads) {
        gate = std::make_shared<GatedArchiveTransport>(std::make_shared<CloudKitArchiveTransport>(database, downloads),
                                                       GatedArchiveTransport::GateAt::accountIdentifier);
        return gate;
      };
    }
    return made;
  }

  std::unique_ptr<LibraryViewModel> model(LibraryViewModelOptions made) {
    auto created = std::make_unique<LibraryViewModel>(std::move(made));
    waitUntil([&] { return !created->loading() && !created->refreshing(); });
    return created;
  }
  std::unique_ptr<LibraryViewModel> model() { return model(options()); }

  // A recording made and uploaded by the simulated phone; returns its id.
  std::string phoneRecords(const std::string& recordedAt) {
    auto made = testing::runProcess({kBin + "/sonvella-phone", "record", "--library", phoneLibrary.string(), "--minutes",
                                     "0.25", "--segment-seconds", "8", "--recorded-at", recordedAt});
    if (made.status != 0) throw std::runtime_error("sonvella-phone record: " + made.err);
    auto synced = testing::runProcess(
        {kBin + "/sonvella-phone", "sync", "--library", phoneLibrary.string(), "--cloud", cloudFile.string()});
    if (synced.status != 0) throw std::runtime_error("sonvella-phone sync: " + synced.err);
    return parseJson(made.out)["id"].get<std::string>();
  }
};

QStringList ids(const LibraryViewModel& model) {
  QStringList list;
  for (const auto& row : const_cast<LibraryViewModel&>(model).recordings()->rows()) list << row.id;
  return list;
}

QStringList storeOrder(const LocalPhoneStore& store) {
  QStringList list;
  for (const auto& record : store.listRecordings())
    if (!store.isDeleted(record.id)) list << QString::fromStdString(record.id);
  return list;
}

QVariantMap rowOf(LibraryViewModel& model, const std::string& id) {
  return model.recordings()->get(QString::fromStdString(id));
}

// Rows with ids of one letter; an upper-case letter is the same id with other content.
LibraryRecordingsModel::Rows lettersToRows(const QString& letters) {
  LibraryRecordingsModel::Rows rows;
  for (QChar c : letters) {
    LocalRecordingSummary summary;
    summary.id = QString(c.toLower()).toStdString();
    if (c.isUpper()) summary.customTitle = "changed";
    rows.push_back({QString(c.toLower()), std::make_shared<const LocalRecordingSummary>(summary), {}, {}});
  }
  return rows;
}

}  // namespace

class LibraryViewModelTest : public QObject {
  Q_OBJECT

 private slots:
  void diffKeepsEveryRowThatStays_data();
  void diffKeepsEveryRowThatStays();
  void refreshAppliesOnlyWhatChanged();
  void refreshRequestsDuringAPassCauseOneMoreAndLinksWaitForTheFirst();
  void links_data();
  void links();
  void failedCleanUpStillPublishesTheList();
  void unopenableLibraryShowsOneMessageAndStaysInert();
  void libraryHeldByAnotherWriterIsRetried();
  void syncReceivesAndJoinsTheRunningPass();
  void switchingReceivingOffDuringAPass();
  void aDamagedCloudRecordingIsListedUntilTheCloudIsRepaired();
  void exportReleaseAndDownload();
  void copyOperationsNeedTheCloud();
  void exportOfARecordingDeletedMeanwhileEndsSilently();
  void signInThroughTheBrowser();
  void accountWithoutWebAccess();
};

void LibraryViewModelTest::diffKeepsEveryRowThatStays_data() {
  QTest::addColumn<QString>("current");
  QTest::addColumn<QString>("next");
  QTest::newRow("new at the top") << "bcde" << "abcde";
  QTest::newRow("removed in the middle and at the end") << "abcde" << "ace";
  QTest::newRow("one changed") << "abcde" << "abCde";
  QTest::newRow("two swapped") << "abcde" << "adcbe";
  QTest::newRow("reversed") << "abcdef" << "fedcba";
  QTest::newRow("from nothing") << "" << "abc";
  QTest::newRow("to nothing") << "abc" << "";
  QTest::newRow("everything at once") << "abcdefg" << "xGbyaf";
}

// Rows that stay keep their identity (persistent indexes follow them), so views keep delegates.
void LibraryViewModelTest::diffKeepsEveryRowThatStays() {
  QFETCH(QString, current);
  QFETCH(QString, next);
  LibraryRecordingsModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  model.apply(LibraryRecordingsModel::diff({}, lettersToRows(current.toLower())));
  std::map<QString, QPersistentModelIndex> kept;
  for (int i = 0; i < model.rowCount(); ++i) kept[model.rows()[i].id] = QPersistentModelIndex(model.index(i));
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

  auto target = lettersToRows(next);
  model.apply(LibraryRecordingsModel::diff(model.rows(), target));

  QCOMPARE(resets.count(), 0);
  QStringList got;
  for (const auto& row : model.rows()) got << row.id;
  QStringList wanted;
  for (QChar c : next) wanted << QString(c.toLower());
  QCOMPARE(got, wanted);
  for (int i = 0; i < model.rowCount(); ++i) {
    QCOMPARE(model.rows()[i].summary->customTitle.has_value(), next[i].isUpper());
    auto it = kept.find(model.rows()[i].id);
    if (it != kept.end()) QCOMPARE(it->second.row(), i);
  }
  int changedRows = 0;
  for (const auto& call : changed) changedRows += call[1].toModelIndex().row() - call[0].toModelIndex().row() + 1;
  QCOMPARE(changedRows, static_cast<int>(std::count_if(next.begin(), next.end(), [](QChar c) { return c.isUpper(); })));
}

void LibraryViewModelTest::refreshAppliesOnlyWhatChanged() {
  World world;
  RecordingSpec spec;
  spec.recordedAt = "2026-03-01T08:00:00.000Z";
  std::string oldest = world.builder.add(spec);
  spec.recordedAt = "2026-03-01T09:00:00.000Z";
  std::string renamed = world.builder.add(spec);
  spec.recordedAt = "2026-03-01T10:00:00.000Z";
  std::string removed = world.builder.add(spec);
  spec.recordedAt = "2026-03-01T11:00:00.000Z";
  std::string tombstoned = world.builder.add(spec);
  world.builder.writeTombstoneOnly(tombstoned);

  auto model = world.model();
  QCOMPARE(ids(*model), storeOrder(world.builder.store()));
  QCOMPARE(ids(*model).size(), 3);
  QVERIFY(!ids(*model).contains(QString::fromStdString(tombstoned)));
  QCOMPARE(model->message(), QString());

  spec.recordedAt = "2026-03-01T12:00:00.000Z";
  std::string added = world.builder.add(spec);
  world.builder.remove(removed);
  world.builder.store().setCustomTitle(renamed, "周会");
  auto* rows = model->recordings();
  QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
  QSignalSpy removedRows(rows, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
  QSignalSpy passes(model.get(), &LibraryViewModel::refreshed);
  model->refresh();
  QVERIFY(waitUntil([&] { return passes.count() == 1 && !model->refreshing(); }));

  QCOMPARE(ids(*model), storeOrder(world.builder.store()));
  QCOMPARE(ids(*model).first(), QString::fromStdString(added));
  QCOMPARE(resets.count(), 0);
  QCOMPARE(inserted.count(), 1);
  QCOMPARE(removedRows.count(), 1);
  QCOMPARE(changed.count(), 1);
  QCOMPARE(rowOf(*model, renamed)["displayTitle"].toString(), QStringLiteral("周会"));
  QCOMPARE(rowOf(*model, oldest)["isCompleteLocally"].toBool(), true);
}

// The first pass is held in the transcription clean-up (after its list is published, before
// `loading` ends) by holding the maintenance lock.
void LibraryViewModelTest::refreshRequestsDuringAPassCauseOneMoreAndLinksWaitForTheFirst() {
  World world;
  RecordingSpec spec;
  std::string first = world.builder.add(spec);
  spec.recordedAt = "2026-03-02T01:00:00.000Z";
  std::string second = world.builder.add(spec);
  files::createDirectories(world.root / "agent", 0700);
  FileLock maintenance(world.root / "agent" / "derived-maintenance.lock");
  maintenance.lock();

  LibraryViewModel model(world.options());
  QSignalSpy passes(&model, &LibraryViewModel::refreshed);
  QSignalSpy loadingChanges(&model, &LibraryViewModel::loadingChanged);
  QVERIFY(waitUntil([&] { return model.recordings()->rowCount() == 2; }));
  QVERIFY(model.loading());
  model.refresh();
  model.refresh();
  model.refresh();
  model.openLink(QString::fromStdString("sonvella://recording/" + first));
  model.openLink(QString::fromStdString("sonvella://recording/" + second + "?t=1"));
  QCOMPARE(model.selectedID(), QString());
  maintenance.unlock();

  QVERIFY(waitUntil([&] { return !model.refreshing() && model.selectedID() == QString::fromStdString(second); }));
  QCOMPARE(passes.count(), 2);
  QCOMPARE(loadingChanges.count(), 1);
  QVERIFY(!model.loading());
  QCOMPARE(model.playback()->property("recordingID").toString(), QString::fromStdString(second));
}

void LibraryViewModelTest::links_data() {
  QTest::addColumn<QString>("link");  // ID stands for the recording's id, UP for it in upper case
  QTest::addColumn<bool>("plays");
  QTest::addColumn<double>("position");
  QTest::addColumn<QString>("message");
  QTest::newRow("upper-case id, negative start") << "sonvella://recording/UP?t=-5" << true << 0.0 << "";
  QTest::newRow("start time") << "sonvella://recording/ID?t=1.5" << true << 1.5 << "";
  QTest::newRow("t of abc") << "sonvella://recording/ID?t=abc" << true << 2.0 << "";
  QTest::newRow("t of inf") << "sonvella://recording/ID/?t=inf" << true << 2.0 << "";
  QTest::newRow("no t") << "sonvella://recording/ID" << true << 2.0 << "";
  // -1 stands for one second before the end.
  QTest::newRow("t past the end") << "sonvella://recording/ID?t=100000" << true << -1.0 << "";
  QTest::newRow("host Recording") << "sonvella://Recording/ID" << false << 0.0 << texts::kBadLink;
  QTest::newRow("other scheme") << "https://recording/ID" << false << 0.0 << texts::kBadLink;
  QTest::newRow("scheme in capitals") << "SONVELLA://recording/ID" << false << 0.0 << texts::kBadLink;
  QTest::newRow("no slashes") << "sonvella:recording/ID" << false << 0.0 << texts::kBadLink;
  QTest::newRow("not a UUID") << "sonvella://recording/ID-x" << false << 0.0 << texts::kBadLink;
  QTest::newRow("unknown recording") << "sonvella://recording/0e9b3e1c-9a49-4a55-8d2c-000000000000" << false << 0.0
                                     << texts::kNotSynced;
}

void LibraryViewModelTest::links() {
  QFETCH(QString, link);
  QFETCH(bool, plays);
  QFETCH(double, position);
  QFETCH(QString, message);
  World world;
  std::string id = world.builder.add({});
  // A remembered position tells "the player's own start" apart from a start of 0.
  world.preferences.setDouble(QString::fromStdString("playback." + id), 2.0);
  auto model = world.model();
  link.replace("UP", QString::fromStdString(toUpperASCII(id))).replace("ID", QString::fromStdString(id));

  model->openLink(link);
  QCOMPARE(model->message(), message);
  QObject* player = model->playback();
  if (!plays) {
    QCOMPARE(player->property("isLoading").toBool(), false);
    QCOMPARE(player->property("recordingID").toString(), QString());
    return;
  }
  QVERIFY(waitUntil([&] { return model->selectedID() == QString::fromStdString(id); }));
  QCOMPARE(player->property("recordingID").toString(), QString::fromStdString(id));
  if (position < 0) position = rowOf(*model, id)["totalDuration"].toDouble() - 1;
  QCOMPARE(player->property("position").toDouble(), position);
}

void LibraryViewModelTest::failedCleanUpStillPublishesTheList() {
  World world;
  std::string id = world.builder.add({});
  files::createDirectories(world.root / "agent", 0700);
  files::writeFileAtomically(world.root / "agent" / "jobs", "not a folder");
  auto model = world.model();
  QCOMPARE(model->message(), QString(texts::kCleanupFailed));
  QCOMPARE(ids(*model), QStringList{QString::fromStdString(id)});
}

void LibraryViewModelTest::unopenableLibraryShowsOneMessageAndStaysInert() {
  World world;
  std::string id = world.builder.add({});
  files::writeFileAtomically(world.folder / "file", "x");
  auto options = world.options();
  options.root = world.folder / "file" / "library";
  auto model = world.model(options);
  QCOMPARE(model->message(), QString(texts::kCannotOpen));
  QVERIFY(!model->loading());
  QVERIFY(model->store() == nullptr);

  model->setMessage({});
  model->setCloudEnabled(true);
  QVERIFY(model->sync().isFinished());
  model->refresh();
  model->exportRecording(QString::fromStdString(id));
  model->releaseLocalCopy(QString::fromStdString(id));
  model->downloadLocalCopy(QString::fromStdString(id));
  model->openLink(QString::fromStdString("sonvella://recording/" + id));
  QCoreApplication::processEvents();
  QCOMPARE(model->syncing(), false);
  QCOMPARE(model->exportingID(), QString());
  QCOMPARE(model->copyOperationID(), QString());
  QCOMPARE(model->cloudStatus(), QString(texts::kCloudOff));
  // The link finds nothing in the empty list: that is the only thing said.
  QCOMPARE(model->message(), QString(texts::kNotSynced));
}

void LibraryViewModelTest::libraryHeldByAnotherWriterIsRetried() {
  World world;
  std::string id = world.builder.add({});
  std::optional<LibraryWriterLock> other(world.root);
  LibraryViewModel model(world.options());
  QSignalSpy messages(&model, &LibraryViewModel::messageChanged);
  QVERIFY(model.libraryBusy());
  QCOMPARE(model.message(), QString(texts::kLibraryBusy));
  QVERIFY(model.loading());
  model.openLink(QString::fromStdString("sonvella://recording/" + id));
  QTest::qWait(100);  // several retries find the library still held
  QCOMPARE(messages.count(), 0);
  QVERIFY(model.libraryBusy());

  other.reset();
  QVERIFY(waitUntil([&] { return !model.libraryBusy() && !model.loading(); }));
  QCOMPARE(model.message(), QString());
  QCOMPARE(ids(model), QStringList{QString::fromStdString(id)});
  QVERIFY(waitUntil([&] { return model.selectedID() == QString::fromStdString(id); }));
  QVERIFY_THROWS_EXCEPTION(LibraryBusyError, LibraryWriterLock(world.root));
}

void LibraryViewModelTest::syncReceivesAndJoinsTheRunningPass() {
  World world;
  std::string id = world.phoneRecords("2026-03-03T08:00:00.000Z");
  auto model = world.model(world.options(true));
  QCOMPARE(model->cloudName(), QStringLiteral("本地云端 cloud.sqlite"));
  QVERIFY(model->sync().isFinished());  // receiving is off

  model->setCloudEnabled(true);
  QCOMPARE(world.preferences.boolValue("icloudEnabled"), std::optional<bool>(true));
  QVERIFY(waitFor(model->sync()));
  QVERIFY(world.gate);
  world.gate->close();
  QFuture<void> first = model->sync();
  QVERIFY(waitUntil([&] { return world.gate->waitingAtGate(); }));
  int arrivals = world.gate->arrivals();
  QVERIFY(model->syncing());
  QCOMPARE(model->cloudStatus(), QStringLiteral("正在与 本地云端 cloud.sqlite 同步"));
  QFuture<void> second = model->sync();
  QFuture<void> third = model->sync();
  QVERIFY(!second.isFinished() && !third.isFinished());
  world.gate->open();
  QVERIFY(waitFor(first) && waitFor(second) && waitFor(third));
  QCOMPARE(world.gate->arrivals(), arrivals);
  QCOMPARE(model->cloudStatus(), QStringLiteral("已与 本地云端 cloud.sqlite 同步"));
  QVERIFY(!model->syncing());
  QVERIFY(waitUntil([&] { return ids(*model).contains(QString::fromStdString(id)) && !model->refreshing(); }));
  QVERIFY(rowOf(*model, id)["isCompleteLocally"].toBool());
}

void LibraryViewModelTest::switchingReceivingOffDuringAPass() {
  World world;
  auto model = world.model(world.options(true));
  model->setCloudEnabled(true);
  QVERIFY(waitFor(model->sync()));
  world.gate->close();
  QFuture<void> pass = model->sync();
  QVERIFY(waitUntil([&] { return world.gate->waitingAtGate(); }));
  model->setCloudEnabled(false);
  QCOMPARE(model->cloudStatus(), QString(texts::kCloudPausing));
  QCOMPARE(world.preferences.boolValue("icloudEnabled"), std::optional<bool>(false));
  QVERIFY(waitFor(pass));
  QCOMPARE(model->cloudStatus(), QString(texts::kCloudPaused));
  QVERIFY(!model->syncing());
  model->setCloudEnabled(false);
  QCOMPARE(model->cloudStatus(), QString(texts::kCloudPaused));
}

void LibraryViewModelTest::aDamagedCloudRecordingIsListedUntilTheCloudIsRepaired() {
  World world;
  std::string good = world.phoneRecords("2026-03-05T08:00:00.000Z");
  std::string damaged = world.phoneRecords("2026-03-05T09:00:00.000Z");
  fs::path original = LocalPhoneStore(world.phoneLibrary).recordDirectory(damaged) / segmentFilename(1);
  auto corrupted = testing::runProcess({kBin + "/sonvella-phone", "corrupt-cloud-segment", "--cloud",
                                        world.cloudFile.string(), "--id", damaged, "--index", "1"});
  QCOMPARE(corrupted.status, 0);

  auto model = world.model();
  model->setCloudEnabled(true);
  QVERIFY(waitFor(model->sync()));
  QCOMPARE(model->cloudStatus(), QStringLiteral("1 条录音未能接收"));
  QVERIFY(waitUntil([&] { return ids(*model).size() == 2 && !model->refreshing(); }));
  QVERIFY(rowOf(*model, good)["isCompleteLocally"].toBool());
  QVERIFY(!rowOf(*model, damaged)["isCompleteLocally"].toBool());
  // Named by its title once it lists, with the reason in Chinese.
  QCOMPARE(model->receiveFailures().size(), 1);
  QString line = model->receiveFailures().first();
  QString prefix = rowOf(*model, damaged)["displayTitle"].toString() + QStringLiteral("：");
  QVERIFY2(line.startsWith(prefix), qPrintable(line));
  QString reason = line.mid(prefix.size());
  QVERIFY2(std::any_of(reason.begin(), reason.end(), [](QChar c) { return c.unicode() >= 0x4e00; }), qPrintable(line));

  // The phone's copy put back in the cloud: the next pass receives it and the list clears.
  auto cloud = openCloudDatabase(world.cloudFile.string());
  const std::string zone = CloudKitArchiveTransport::kZoneName;
  auto segment = cloud->fetchRecord(zone, CloudKitArchiveTransport::segmentRecordName(damaged, segmentFilename(1)), {});
  segment.fields["audio"] = cloud::CloudAsset{original, {}, std::nullopt};
  cloud->saveRecord(zone, segment, {});
  QVERIFY(waitFor(model->sync()));
  QCOMPARE(model->cloudStatus(), QStringLiteral("已与 本地云端 cloud.sqlite 同步"));
  QCOMPARE(model->receiveFailures(), QStringList());
  QVERIFY(waitUntil([&] { return rowOf(*model, damaged)["isCompleteLocally"].toBool(); }));
}

void LibraryViewModelTest::exportReleaseAndDownload() {
  World world;
  std::string kept = world.phoneRecords("2026-03-04T08:00:00.000Z");
  std::string freed = world.phoneRecords("2026-03-04T09:00:00.000Z");
  RecordingSpec local;
  local.recordedAt = "2026-03-04T10:00:00.000Z";
  std::string exportedHere = world.builder.add(local);
  auto model = world.model();
  model->setCloudEnabled(true);
  QVERIFY(waitFor(model->sync()));
  QVERIFY(waitUntil([&] { return ids(*model).size() == 3 && !model->refreshing(); }));

  // The export is held at its first presence check by the store's lock.
  {
    auto hold = model->store()->holdForTests();
    model->exportRecording(QString::fromStdString(exportedHere));
    QCOMPARE(model->exportingID(), QString::fromStdString(exportedHere));
    model->exportRecording(QString::fromStdString(kept));
    QCOMPARE(model->exportingID(), QString::fromStdString(exportedHere));
    model->releaseLocalCopy(QString::fromStdString(kept));
    QCOMPARE(model->message(), QString(texts::kWaitForOperation));
    QCOMPARE(model->copyOperationID(), QString());
  }
  model->setMessage({});
  QVERIFY(waitUntil([&] { return model->exportingID().isEmpty(); }));
  QCOMPARE(model->message(), QString());
  QCOMPARE(model->exportedID(), QString::fromStdString(exportedHere));
  QCOMPARE(model->exportProgress(), 1.0);
  fs::path exported = model->exportURL().toLocalFile().toStdString();
  QCOMPARE(QString::fromStdString(exported.filename().string()),
           QString::fromStdString("录音-2026-03-04-" + exportedHere.substr(0, 8) + ".m4a"));
  QVERIFY(fs::file_size(exported) > 1000);

  // An export to a place the user chose is the user's: releasing the recording leaves it alone,
  // while the recording's own exports folder goes with its audio.
  fs::path outside = world.folder / "Music" / "晨会 2026-03-04.m4a";
  fs::create_directories(outside.parent_path());
  model->exportRecording(QString::fromStdString(freed), QUrl::fromLocalFile(QString::fromStdString(outside.string())).toString());
  QVERIFY(waitUntil([&] { return model->exportingID().isEmpty(); }));
  QCOMPARE(model->message(), QString());
  QCOMPARE(model->exportURL().toLocalFile().toStdString(), outside.string());
  QVERIFY(fs::file_size(outside) > 1000);
  QVERIFY(!fs::exists(fs::path(outside) += ".part"));
  QVERIFY(fs::exists(world.root / freed / "exports"));

  model->releaseLocalCopy(QString::fromStdString(freed));
  QCOMPARE(model->copyOperationID(), QString::fromStdString(freed));
  QVERIFY(waitUntil([&] { return model->copyOperationID().isEmpty() && !model->refreshing(); }));
  QCOMPARE(model->message(), QString());
  QVERIFY(model->exportURL().isEmpty());
  QVERIFY(fs::file_size(outside) > 1000);
  QVERIFY(!fs::exists(world.root / freed / "exports"));
  QVERIFY(waitUntil([&] { return rowOf(*model, freed)["localCopyReleased"].toBool(); }));
  QVERIFY(!rowOf(*model, freed)["isCompleteLocally"].toBool());

  model->downloadLocalCopy(QString::fromStdString(freed));
  QVERIFY(waitUntil([&] {
    return model->copyOperationID().isEmpty() && rowOf(*model, freed)["isCompleteLocally"].toBool();
  }));
  QCOMPARE(model->message(), QString());

  // A cloud copy missing a segment: the release is refused and the audio stays.
  auto dropped = testing::runProcess({kBin + "/sonvella-phone", "drop-cloud-segment", "--cloud",
                                      world.cloudFile.string(), "--id", kept, "--index", "1"});
  QCOMPARE(dropped.status, 0);
  model->releaseLocalCopy(QString::fromStdString(kept));
  QVERIFY(waitUntil([&] { return model->copyOperationID().isEmpty(); }));
  QCOMPARE(model->message(), QString(texts::kReleaseRefused));
  QVERIFY(rowOf(*model, kept)["isCompleteLocally"].toBool());
  QVERIFY(fs::exists(world.root / kept / "segment-0001.m4a"));
}

void LibraryViewModelTest::copyOperationsNeedTheCloud() {
  World world;
  std::string present = world.builder.add({});
  RecordingSpec released;
  released.released = true;
  std::string away = world.builder.add(released);
  auto model = world.model();

  model->releaseLocalCopy(QString::fromStdString(present));
  QVERIFY(waitUntil([&] { return model->copyOperationID().isEmpty(); }));
  QCOMPARE(model->message(), QString(texts::kReleaseNeedsCloud));
  QVERIFY(rowOf(*model, present)["isCompleteLocally"].toBool());

  model->setMessage({});
  model->downloadLocalCopy(QString::fromStdString(away));
  QVERIFY(waitUntil([&] { return model->copyOperationID().isEmpty(); }));
  QCOMPARE(model->message(), QString(texts::kDownloadNeedsCloud));

  // Released audio is neither played nor exported.
  model->setMessage({});
  model->exportRecording(QString::fromStdString(away));
  QCOMPARE(model->exportingID(), QString());
  model->playRecording(QString::fromStdString(away));
  QCOMPARE(model->playback()->property("isLoading").toBool(), false);
}

void LibraryViewModelTest::exportOfARecordingDeletedMeanwhileEndsSilently() {
  World world;
  std::string id = world.builder.add({});
  auto model = world.model();
  {
    auto hold = model->store()->holdForTests();
    model->exportRecording(QString::fromStdString(id));
    world.builder.writeTombstoneOnly(id);
  }
  QVERIFY(waitUntil([&] { return model->exportingID().isEmpty(); }));
  QCOMPARE(model->message(), QString());
  QVERIFY(model->exportURL().isEmpty());
  QCOMPARE(model->exportedID(), QString());
}

namespace {

// A cloud server and a client of it that has not signed in yet.
struct SignInWorld {
  World world;
  testing::TestCertificate certificate = testing::TestCertificate::make(world.folder / "tls");
  std::string apiToken = "view-model-test-token";
  testing::CloudServerProcess server;
  std::shared_ptr<cloud::CloudKitWebServicesDatabase> client;

  explicit SignInWorld(std::vector<std::string> extra = {})
      : server(kBin + "/sonvella-cloud-server", world.folder / "server.sqlite", certificate, apiToken,
               "iCloud.app.sonvella.Test", extra) {
    cloud::CloudKitWebServicesConfiguration configuration;
    configuration.serviceURL = server.origin();
    configuration.containerID = "iCloud.app.sonvella.Test";
    configuration.environment = "development";
    configuration.apiToken = apiToken;
    configuration.certificateAuthorities = certificate.certificate;
    client = std::make_shared<cloud::CloudKitWebServicesDatabase>(
        configuration, cloud::WebAuthTokenStore(world.folder / "token" / "test.token"));
  }
  ~SignInWorld() { client.reset(); }

  std::unique_ptr<LibraryViewModel> model() {
    auto options = world.options();
    options.cloud = LibraryCloud::database(client, QString::fromStdString(server.origin()));
    return world.model(options);
  }
};

}  // namespace

void LibraryViewModelTest::signInThroughTheBrowser() {
  SignInWorld signIn;
  auto model = signIn.model();
  QVERIFY(model->signInAvailable());
  QCOMPARE(model->signInCallbackScheme(), QStringLiteral("cloudkit-iCloud.app.sonvella.Test"));
  model->setCloudEnabled(true);
  QVERIFY(waitFor(model->sync()));
  QCOMPARE(model->cloudStatus(), QString(texts::kSignInNeeded));
  QVERIFY(model->signInNeeded());

  model->beginSignIn();
  QVERIFY(waitUntil([&] { return !model->signingIn(); }));
  QVERIFY(model->signInURL().startsWith("https://"));
  std::string callback = signIn.server.followSignIn(model->signInURL().toStdString());

  model->completeSignIn(QStringLiteral("https://elsewhere.example/?ckWebAuthToken=stolen"));
  QVERIFY(waitUntil([&] { return !model->signingIn(); }));
  QVERIFY(!model->message().isEmpty());
  QVERIFY(model->signInNeeded());

  model->setMessage({});
  model->completeSignIn(QString::fromStdString(callback));
  QVERIFY(waitUntil([&] { return !model->signingIn() && model->cloudStatus() == texts::withCloud(texts::kSynced, model->cloudName()); }));
  QVERIFY(!model->signInNeeded());
  QCOMPARE(model->message(), QString());
}

void LibraryViewModelTest::accountWithoutWebAccess() {
  SignInWorld signIn;
  signIn.server.control({{"webAccessOff", true}});
  auto model = signIn.model();
  model->setCloudEnabled(true);
  QVERIFY(waitFor(model->sync()));
  model->beginSignIn();
  QVERIFY(waitUntil([&] { return !model->signingIn(); }));
  if (!model->signInURL().isEmpty()) {
    std::string callback = signIn.server.followSignIn(model->signInURL().toStdString());
    model->completeSignIn(QString::fromStdString(callback));
    QVERIFY(waitUntil([&] { return !model->signingIn(); }));
  }
  QCOMPARE(model->cloudStatus(), QString(texts::kNoWebAccess));
  QVERIFY(!model->signInNeeded());
}

}  // namespace sonvella

QTEST_GUILESS_MAIN(sonvella::LibraryViewModelTest)
#include "library_view_model_test.moc"
