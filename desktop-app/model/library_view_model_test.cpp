// The library view model and its parts over real libraries, a real embedded cloud filled by the
// simulated phone, the cloud server for the browser sign-in, the real export and the real player.
// Work off the main thread runs step by step when a test says so, so work in flight is simply work
// not run yet.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

#include "cloud-archive/archive_transport.h"
#include "cloud-archive/cloud_location.h"
#include "desktop-app/model/library_texts.h"
#include "desktop-app/model/library_view_model.h"
#include "foundation/cancellation.h"
#include "foundation/files.h"
#include "foundation/json_decode.h"
#include "foundation/uuid.h"
#include "platform/cloud/cloudkit_web_services_database.h"
#include "platform/cloud/local_cloud_database.h"
#include "recording-library/library_writer_lock.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/cloud_server_process.h"
#include "tests/support/run_process.h"

namespace sonvella {
namespace fs = std::filesystem;
namespace texts = library_texts;
using testing::LibraryBuilder;
using testing::RecordingSpec;

namespace {

// The tests start sonvella-phone and sonvella-cloud-server from this directory as separate
// processes, so both programs must be built before the tests run.
const std::string kBin = SONVELLA_BIN_DIR;
// The tests' clouds are a database file or a test server, never the user's iCloud.
const texts::CloudWording& otherCloud = texts::kOtherCloudWording;

// Runs the event loop until `done` holds; false after `ms`. Only for the busy library's retry
// timer: everything else the models do runs through the test's executor.
bool waitUntil(const std::function<bool()>& done, int ms = 5000) {
  // The condition is tested before the clock, so one that already holds succeeds whatever the
  // limit. processEvents returns once nothing is pending, so this polls rather than sleeps. The
  // limit is only looked at between rounds, so a slow event handler can make the wait longer than
  // `ms`.
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// One temporary world: a library made by the builder, preferences, and an embedded cloud that a
// simulated phone uploads into.
struct World {
  // Declared first because the paths below are built from it in declaration order. It is also
  // destroyed last, so the folder goes only after the builder and the preferences that use files
  // inside it.
  QTemporaryDir dir;
  fs::path folder = dir.path().toStdString();
  fs::path root = folder / "library";
  // Must stay above cloudMade, whose initialiser opens a temporary database on this path and
  // closes it again at once. What remains is a cloud file that the phone process and the model can
  // each open later.
  fs::path cloudFile = folder / "cloud.sqlite";
  // The phone's cloud exists before a receiver opens it: a receiver never creates one.
  bool cloudMade = (cloud::LocalCloudDatabase(cloudFile), true);
  fs::path phoneLibrary = folder / "phone";
  // Kept in a file inside the temporary folder, so a test can set a switch or a remembered
  // position before the model starts and read back what the model stored, without reaching any
  // other test.
  SettingsPreferences preferences{QString::fromStdString((folder / "preferences.ini").string())};
  // Works on the same root the model opens. Tests use it to change the library on disk behind a
  // running model, and to read the library for the expected result.
  LibraryBuilder builder{root};
  // The models' work and the player's loads, run when the test says.
  std::shared_ptr<SteppedExecutor> steps = std::make_shared<SteppedExecutor>();

  // Returns plain options, so a test can replace the root or the cloud before the model is built.
  // The model and its player share one executor here, so a single runUntilIdle drains the work of
  // both, including work that one step queues for another.
  LibraryViewModelOptions options() {
    LibraryViewModelOptions made;
    made.root = root;
    // Only a pointer is handed over, so the World must outlive the model. The tests declare the
    // World first, which makes the model go first at the end of the scope.
    made.preferences = &preferences;
    made.cloud = LibraryCloud::location(cloudFile.string());
    made.player = [steps = steps](Preferences& preferences) { return makeRecordingPlayer(preferences, steps); };
    // Short, so that a wait of 100 ms in the busy-library test covers several retries.
    made.busyRetryInterval = std::chrono::milliseconds(20);
    made.executor = steps;
    return made;
  }

  // A model whose first refresh has ended.
  std::unique_ptr<LibraryViewModel> model(LibraryViewModelOptions made) {
    // Constructing the model only queues its first pass; draining the executor is what runs it.
    // Tests that need to see the state before or during that pass construct LibraryViewModel
    // directly instead.
    auto created = std::make_unique<LibraryViewModel>(std::move(made));
    steps->runUntilIdle();
    return created;
  }
  std::unique_ptr<LibraryViewModel> model() { return model(options()); }

  // A recording made and uploaded by the simulated phone; returns its id.
  std::string phoneRecords(const std::string& recordedAt) {
    // 0.25 minutes is 15 seconds, more than one segment of 8 seconds holds. Tests that damage or
    // drop segment index 1 rely on there being a second segment, so shortening the recording or
    // lengthening the segments would break them.
    auto made = testing::runProcess({kBin + "/sonvella-phone", "record", "--library", phoneLibrary.string(), "--minutes",
                                     "0.25", "--segment-seconds", "8", "--recorded-at", recordedAt});
    // QtTest's check macros leave the function with a bare return, which a function returning a
    // string cannot do. Throwing stops the test instead and carries the program's error output
    // along.
    if (made.status != 0) throw std::runtime_error("sonvella-phone record: " + made.err);
    auto synced = testing::runProcess(
        {kBin + "/sonvella-phone", "sync", "--library", phoneLibrary.string(), "--cloud", cloudFile.string()});
    if (synced.status != 0) throw std::runtime_error("sonvella-phone sync: " + synced.err);
    // The id comes from the output of the record step; the sync step is only checked for success.
    // Since sync works on the whole phone library, recordings made by earlier calls live in the
    // same library and cloud.
    return parseJson(made.out)["id"].get<std::string>();
  }
};

// Gives the ids in the order the list shows them, so comparisons check sorting as well as
// membership. The cast is needed because recordings() is not const; the rows are only read.
QStringList ids(const LibraryViewModel& model) {
  QStringList list;
  for (const auto& row : const_cast<LibraryViewModel&>(model).recordings()->rows()) list << row.id;
  return list;
}

// The expected list, read straight from the library on disk: the store's own order without deleted
// recordings. Comparing it with ids() ties the model to the store's order without repeating the
// sorting rule here.
QStringList storeOrder(const LocalPhoneStore& store) {
  QStringList list;
  for (const auto& record : store.listing().listRecordings())
    if (!store.isDeleted(record.id)) list << QString::fromStdString(record.id);
  return list;
}

// The result is a map by value, so it shows the row as it was at this call and must be fetched
// again after each pass. A key the map lacks converts to false, 0 or an empty string, so check the
// spelling of a key before trusting a comparison with one of those.
QVariantMap rowOf(LibraryViewModel& model, const std::string& id) {
  return model.recordings()->get(QString::fromStdString(id));
}

// Rows with ids of one letter; an upper-case letter is the same id with other content.
LibraryRecordingsModel::Rows lettersToRows(const QString& letters) {
  // For example "aB" gives two rows: id "a" without a title, and id "b" with the custom title
  // "changed". Compared with "ab", the second row is therefore the same row with new content, not
  // a different one.
  LibraryRecordingsModel::Rows rows;
  for (QChar c : letters) {
    LocalRecordingSummary summary;
    summary.id = QString(c.toLower()).toStdString();
    if (c.isUpper()) summary.customTitle = "changed";
    // Each call allocates new summaries, so two rows with equal content never share a pointer. The
    // diff has to compare what the summaries hold; comparing pointers would report every row as
    // changed and fail the count of changed rows.
    rows.push_back({QString(c.toLower()), std::make_shared<const LocalRecordingSummary>(summary), {}, {}});
  }
  return rows;
}

}  // namespace

// QtTest runs the private slots in the order they are declared, and a slot ending in _data
// supplies the table for the slot of the same name. Each test builds its own World, so none
// depends on what another left behind.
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
  void aCloudThatCannotWorkSwitchesReceivingOff_data();
  void aCloudThatCannotWorkSwitchesReceivingOff();
  void aDamagedCloudRecordingIsListedUntilTheCloudIsRepaired();
  void exportReleaseAndDownload();
  void copyOperationsNeedTheCloud();
  void exportOfARecordingDeletedMeanwhileEndsSilently();
  void selectionLoadsWithoutPlaying();
  void signInThroughTheBrowser();
  void accountWithoutWebAccess();
};

void LibraryViewModelTest::diffKeepsEveryRowThatStays_data() {
  QTest::addColumn<QString>("current");
  // A capital letter here must also occur in `current` as a lower-case one. A new row is announced
  // by rowsInserted, while the test expects one dataChanged row for each capital.
  QTest::addColumn<QString>("next");
  QTest::newRow("new at the top") << "bcde" << "abcde";
  QTest::newRow("removed in the middle and at the end") << "abcde" << "ace";
  QTest::newRow("one changed") << "abcde" << "abCde";
  QTest::newRow("two swapped") << "abcde" << "adcbe";
  QTest::newRow("reversed") << "abcdef" << "fedcba";
  QTest::newRow("from nothing") << "" << "abc";
  QTest::newRow("to nothing") << "abc" << "";
  // From abcdefg to xGbyaf: c, d and e go, x and y arrive, a moves behind b, and g moves to the
  // second place with new content. Six rows remain, five of them... kept or moved, and exactly one
  // counts as changed.
  QTest::newRow("everything at once") << "abcdefg" << "xGbyaf";
}

// Rows that stay keep their identity (persistent indexes follow them), so views keep delegates.
void LibraryViewModelTest::diffKeepsEveryRowThatStays() {
  QFETCH(QString, current);
  QFETCH(QString, next);
  LibraryRecordingsModel model;
  // The tester listens to the model's signals and checks that its structure stays consistent
  // through each insert, move and removal. In this mode a violation fails the test rather than
  // only printing a warning.
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
  // The starting rows go in through the same diff and apply, beginning from an empty list. The
  // spies are created only afterwards, so these first inserts are not counted.
  model.apply(LibraryRecordingsModel::diff({}, lettersToRows(current.toLower())));
  std::map<QString, QPersistentModelIndex> kept;
  // A persistent index follows its row through moves but becomes invalid when the row is removed.
  // A diff that removed a row and inserted it again would yield the right order, yet row() would
  // then be -1 and the check below would fail.
  for (int i = 0; i < model.rowCount(); ++i) kept[model.rows()[i].id] = QPersistentModelIndex(model.index(i));
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

  auto target = lettersToRows(next);
  // The diff is taken against the rows the model holds at this moment, so nothing may change the
  // model between computing it and applying it.
  model.apply(LibraryRecordingsModel::diff(model.rows(), target));

  QCOMPARE(resets.count(), 0);
  QStringList got;
  for (const auto& row : model.rows()) got << row.id;
  QStringList wanted;
  for (QChar c : next) wanted << QString(c.toLower());
  QCOMPARE(got, wanted);
  for (int i = 0; i < model.rowCount(); ++i) {
    // Indexing `next` by row is valid because the order was compared just above. The title shows
    // that the new content really reached the row, and that lower-case rows did not gain any.
    QCOMPARE(model.rows()[i].summary->customTitle.has_value(), next[i].isUpper());
    auto it = kept.find(model.rows()[i].id);
    if (it != kept.end()) QCOMPARE(it->second.row(), i);
  }
  int changedRows = 0;
  // One dataChanged signal may cover a range, so rows are counted rather than signals: a signal
  // from row 2 to row 4 adds 4 - 2 + 1 = 3.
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
  // Of the four recordings added, this one counts as deleted before the model first reads the
  // library, which leaves three to list.
  world.builder.writeTombstoneOnly(tombstoned);

  auto model = world.model();
  QCOMPARE(ids(*model), storeOrder(world.builder.store()));
  QCOMPARE(ids(*model).size(), 3);
  QVERIFY(!ids(*model).contains(QString::fromStdString(tombstoned)));
  QCOMPARE(model->message(), QString());

  spec.recordedAt = "2026-03-01T12:00:00.000Z";
  // One recording is added, one removed and one renamed between the passes, and `oldest` is left
  // alone. That is why each of the signals below is expected exactly once; a second change of the
  // same kind would need new counts.
  std::string added = world.builder.add(spec);
  world.builder.remove(removed);
  world.builder.store().setCustomTitle(renamed, "周会");
  // The spies are attached after the first pass, so they record only what the second pass does to
  // the list.
  auto* rows = model->recordings();
  QSignalSpy resets(rows, &QAbstractItemModel::modelReset);
  QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
  QSignalSpy removedRows(rows, &QAbstractItemModel::rowsRemoved);
  QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
  QSignalSpy passes(model.get(), &LibraryViewModel::refreshed);
  model->refresh();
  world.steps->runUntilIdle();
  QCOMPARE(passes.count(), 1);

  QCOMPARE(ids(*model), storeOrder(world.builder.store()));
  // Recorded at 12:00, later than the others, the new recording belongs at the top. The list is
  // newest first.
  QCOMPARE(ids(*model).first(), QString::fromStdString(added));
  QCOMPARE(resets.count(), 0);
  QCOMPARE(inserted.count(), 1);
  QCOMPARE(removedRows.count(), 1);
  QCOMPARE(changed.count(), 1);
  QCOMPARE(rowOf(*model, renamed)["displayTitle"].toString(), QStringLiteral("周会"));
  QCOMPARE(rowOf(*model, oldest)["isCompleteLocally"].toBool(), true);
}

// The first pass is caught after its list is published and before the transcription clean-up
// that ends it has run.
void LibraryViewModelTest::refreshRequestsDuringAPassCauseOneMoreAndLinksWaitForTheFirst() {
  World world;
  RecordingSpec spec;
  std::string first = world.builder.add(spec);
  spec.recordedAt = "2026-03-02T01:00:00.000Z";
  std::string second = world.builder.add(spec);

  // Built directly rather than through world.model(), which would run the first pass to its end
  // and leave nothing to interrupt.
  LibraryViewModel model(world.options());
  QSignalSpy passes(&model, &LibraryViewModel::refreshed);
  QSignalSpy loadingChanges(&model, &LibraryViewModel::loadingChanged);
  // One step reads and publishes the list. The rows are there now, but loading stays true because
  // the pass still has its clean-up queued.
  QVERIFY(world.steps->runNext());
  QCOMPARE(model.recordings()->rowCount(), 2);
  QCOMPARE(world.steps->pending(), size_t(1));  // the clean-up
  QVERIFY(model.loading());
  // Three requests during a running pass are remembered as one. None adds a step, so one step is
  // still pending below, and the total ends at two passes: the first and a single repeat.
  model.refresh();
  model.refresh();
  model.refresh();
  // Links opened before the first pass has ended are held back although the rows are already
  // listed. Only the last one counts, so `second` is selected in the end and `first` is dropped.
  model.selection()->openLink(QString::fromStdString("sonvella://recording/" + first));
  model.selection()->openLink(QString::fromStdString("sonvella://recording/" + second + "?t=1"));
  QCOMPARE(model.selection()->selectedID(), QString());
  QCOMPARE(world.steps->pending(), size_t(1));

  world.steps->runUntilIdle();
  QVERIFY(!model.refreshing());
  QCOMPARE(model.selection()->selectedID(), QString::fromStdString(second));
  QCOMPARE(passes.count(), 2);
  // Loading changes once, from true to false when the first pass ends. The repeated pass does not
  // raise it again, so a view shows its loading state only at the start.
  QCOMPARE(loadingChanges.count(), 1);
  QVERIFY(!model.loading());
  QCOMPARE(model.playback()->property("recordingID").toString(), QString::fromStdString(second));
}

void LibraryViewModelTest::links_data() {
  QTest::addColumn<QString>("link");  // ID stands for the recording's id, UP for it in upper case
  QTest::addColumn<QString>("kind");  // of the recording: complete, released or arriving
  QTest::addColumn<bool>("plays");
  QTest::addColumn<double>("position");
  QTest::addColumn<QString>("message");
  // The id is matched without regard to case, and a negative start is raised to 0. The remembered
  // position is 2.0, so a result of 0.0 can only come from the link.
  QTest::newRow("upper-case id, negative start") << "sonvella://recording/UP?t=-5" << "complete" << true << 0.0 << "";
  QTest::newRow("start time") << "sonvella://recording/ID?t=1.5" << "complete" << true << 1.5 << "";
  QTest::newRow("t of abc") << "sonvella://recording/ID?t=abc" << "complete" << true << 2.0 << "";
  // "inf" can be parsed as a number but is no usable position, so it counts as no start time and
  // the player keeps its remembered 2.0. The link also shows that a slash after the id is
  // accepted.
  QTest::newRow("t of inf") << "sonvella://recording/ID/?t=inf" << "complete" << true << 2.0 << "";
  QTest::newRow("no t") << "sonvella://recording/ID" << "complete" << true << 2.0 << "";
  // -1 stands for one second before the end.
  QTest::newRow("t past the end") << "sonvella://recording/ID?t=100000" << "complete" << true << -1.0 << "";
  QTest::newRow("host Recording") << "sonvella://Recording/ID" << "complete" << false << 0.0 << texts::kBadLink;
  QTest::newRow("other scheme") << "https://recording/ID" << "complete" << false << 0.0 << texts::kBadLink;
  // Scheme and host are compared exactly, capitals included; only the id may be written in either
  // case.
  QTest::newRow("scheme in capitals") << "SONVELLA://recording/ID" << "complete" << false << 0.0 << texts::kBadLink;
  QTest::newRow("no slashes") << "sonvella:recording/ID" << "complete" << false << 0.0 << texts::kBadLink;
  QTest::newRow("not a UUID") << "sonvella://recording/ID-x" << "complete" << false << 0.0 << texts::kBadLink;
  // A well-formed id that the list lacks gets a different message from a malformed link: the link
  // itself is fine, the recording is just not here.
  QTest::newRow("unknown recording") << "sonvella://recording/0e9b3e1c-9a49-4a55-8d2c-000000000000" << "complete" << false << 0.0
                                     << texts::kNotSynced;
  // Without its audio here the recording is shown, with what it needs first.
  QTest::newRow("released") << "sonvella://recording/ID?t=3" << "released" << false << 0.0 << texts::kLinkReleased;
  QTest::newRow("arriving") << "sonvella://recording/ID" << "arriving" << false << 0.0 << texts::kLinkArriving;
}

void LibraryViewModelTest::links() {
  QFETCH(QString, link);
  QFETCH(QString, kind);
  QFETCH(bool, plays);
  QFETCH(double, position);
  QFETCH(QString, message);
  World world;
  RecordingSpec spec;
  spec.released = kind == "released";
  // Leaves out segment index 2, so the recording is listed but its audio is incomplete, as when it
  // is still being received.
  if (kind == "arriving") spec.missing = {2};
  std::string id = world.builder.add(spec);
  // A remembered position tells "the player's own start" apart from a start of 0.
  world.preferences.setDouble(QString::fromStdString("playback." + id), 2.0);
  auto model = world.model();
  // replace() is case-sensitive, and an id made of hexadecimal digits and hyphens contains neither
  // UP nor ID, so putting in one id cannot create a match for the other placeholder.
  link.replace("UP", QString::fromStdString(toUpperASCII(id))).replace("ID", QString::fromStdString(id));

  model->selection()->openLink(link);
  world.steps->runUntilIdle();
  QCOMPARE(model->message(), message);
  QObject* player = model->playback();
  if (!plays) {
    QCOMPARE(player->property("isLoading").toBool(), false);
    QCOMPARE(player->property("recordingID").toString(), QString());
    // A refused link selects nothing. A released or arriving recording is selected even though it
    // cannot play, so the user sees the entry the message is about. `kind` tells the two apart
    // because the table's bad links all use a complete recording.
    QCOMPARE(model->selection()->selectedID(), kind == "complete" ? QString() : QString::fromStdString(id));
    return;
  }
  QCOMPARE(model->selection()->selectedID(), QString::fromStdString(id));
  QCOMPARE(player->property("recordingID").toString(), QString::fromStdString(id));
  // The length is known only once the recording exists, so the table gives -1 and the real target
  // is worked out here. For a recording of 24 seconds, t=100000 would be cut to 23.
  if (position < 0) position = rowOf(*model, id)["totalDuration"].toDouble() - 1;
  QCOMPARE(player->property("position").toDouble(), position);
}

void LibraryViewModelTest::failedCleanUpStillPublishesTheList() {
  World world;
  std::string id = world.builder.add({});
  files::createDirectories(world.root / "agent", 0700);
  // A plain file takes the place of the folder the clean-up works in, which makes that step fail
  // while the recordings themselves stay readable. The list is published before the clean-up, so
  // the failure adds a message but costs no rows.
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
  // A path below a regular file cannot be opened or created by any user. Removing permissions
  // instead would have no effect when the tests run as root.
  options.root = world.folder / "file" / "library";
  auto model = world.model(options);
  QCOMPARE(model->message(), QString(texts::kCannotOpen));
  QVERIFY(!model->loading());
  QVERIFY(model->store() == nullptr);

  // Clears the opening error, so the message compared at the end can only come from the calls that
  // follow.
  model->setMessage({});
  model->receiving()->setCloudEnabled(true);
  // With no library open, sync returns a future that has already finished, so a caller waiting on
  // it is not left hanging.
  QVERIFY(model->receiving()->sync().isFinished());
  model->refresh();
  model->actions()->exportRecording(QString::fromStdString(id));
  model->actions()->releaseLocalCopy(QString::fromStdString(id));
  model->actions()->downloadLocalCopy(QString::fromStdString(id));
  model->selection()->openLink(QString::fromStdString("sonvella://recording/" + id));
  // Each entry point used above returned without queuing work, and none left an operation marked
  // as running that no step would ever end.
  QCOMPARE(world.steps->pending(), size_t(0));
  world.steps->runUntilIdle();
  QCOMPARE(model->receiving()->syncing(), false);
  QCOMPARE(model->actions()->exportingID(), QString());
  QCOMPARE(model->actions()->copyOperationID(), QString());
  // Receiving says why it cannot run, not that it is off.
  QCOMPARE(model->receiving()->cloudStatus(), QString(texts::kCannotOpen));
  // The link finds nothing in the empty list: that is the only thing said.
  QCOMPARE(model->message(), QString(texts::kNotSynced));
}

void LibraryViewModelTest::libraryHeldByAnotherWriterIsRetried() {
  World world;
  std::string id = world.builder.add({});
  // Held in an optional so the test can give the lock up halfway. It is taken before the model is
  // built, so the model's first attempt to open the library already fails.
  std::optional<LibraryWriterLock> other(world.root);
  LibraryViewModel model(world.options());
  QSignalSpy messages(&model, &LibraryViewModel::messageChanged);
  QVERIFY(model.libraryBusy());
  QCOMPARE(model.message(), QString(texts::kLibraryBusy));
  QVERIFY(model.loading());
  // The link is kept through the whole busy period and acted on after the first pass, which the
  // selection at the end confirms.
  model.selection()->openLink(QString::fromStdString("sonvella://recording/" + id));
  // Receiving names the real cause, not the switch's "off".
  model.receiving()->setCloudEnabled(true);
  QCOMPARE(model.receiving()->cloudStatus(), QString(texts::kLibraryBusy));
  QTest::qWait(100);  // several retries find the library still held
  // The busy message was set in the constructor, before the spy existed. Retries that fail must
  // not announce it again, so the count stays at 0.
  QCOMPARE(messages.count(), 0);
  QVERIFY(model.libraryBusy());

  other.reset();
  // The retry runs on a real timer, so the event loop has to turn here. Only after it has opened
  // the library does the first pass reach the executor, which the next line drains.
  QVERIFY(waitUntil([&] { return !model.libraryBusy(); }));
  world.steps->runUntilIdle();
  QCOMPARE(model.receiving()->cloudStatus(), QStringLiteral("已与 本地云端 cloud.sqlite 同步"));
  QVERIFY(!model.loading());
  QCOMPARE(model.message(), QString());
  QCOMPARE(ids(model), QStringList{QString::fromStdString(id)});
  QCOMPARE(model.selection()->selectedID(), QString::fromStdString(id));
  // The model now holds the writer lock itself, so a second holder is turned away for as long as
  // the model lives.
  QVERIFY_THROWS_EXCEPTION(LibraryBusyError, LibraryWriterLock(world.root));
}

void LibraryViewModelTest::syncReceivesAndJoinsTheRunningPass() {
  World world;
  std::string id = world.phoneRecords("2026-03-03T08:00:00.000Z");
  auto model = world.model();
  LibraryReceiving* receiving = model->receiving();
  QCOMPARE(receiving->cloudName(), QStringLiteral("本地云端 cloud.sqlite"));
  QVERIFY(receiving->sync().isFinished());  // receiving is off

  QSignalSpy arrived(receiving, &LibraryReceiving::recordingsArrived);
  // Switching receiving on starts a pass by itself. The three sync calls below join it, which is
  // why only one step is pending although four requests were made.
  receiving->setCloudEnabled(true);
  QCOMPARE(world.preferences.boolValue("icloudEnabled"), std::optional<bool>(true));
  QFuture<void> first = receiving->sync();
  QVERIFY(receiving->syncing());
  QCOMPARE(receiving->cloudStatus(), QStringLiteral("正在与 本地云端 cloud.sqlite 同步"));
  QFuture<void> second = receiving->sync();
  QFuture<void> third = receiving->sync();
  QCOMPARE(world.steps->pending(), size_t(1));  // one pass, joined by every request
  QVERIFY(!first.isFinished() && !second.isFinished() && !third.isFinished());
  world.steps->runUntilIdle();
  QVERIFY(first.isFinished() && second.isFinished() && third.isFinished());
  QCOMPARE(receiving->cloudStatus(), QStringLiteral("已与 本地云端 cloud.sqlite 同步"));
  QVERIFY(!receiving->syncing());
  // The refresh that puts received recordings into the list has also ended by now, so the row can
  // be read right away.
  QVERIFY(!model->refreshing());
  QVERIFY(ids(*model).contains(QString::fromStdString(id)));
  QVERIFY(rowOf(*model, id)["isCompleteLocally"].toBool());
  // The pass said once which recordings were new, by the titles the list shows.
  QCOMPARE(arrived.count(), 1);
  QCOMPARE(arrived.first().first().toStringList(), QStringList{rowOf(*model, id)["displayTitle"].toString()});
  receiving->sync();
  world.steps->runUntilIdle();
  // A pass that brings nothing new sends no signal at all, rather than one with an empty list.
  QCOMPARE(arrived.count(), 1);  // nothing new
}

void LibraryViewModelTest::switchingReceivingOffDuringAPass() {
  World world;
  auto model = world.model();
  LibraryReceiving* receiving = model->receiving();
  receiving->setCloudEnabled(true);
  // Finishes the pass that switching on began, so the one started next is known to be the pass
  // that gets interrupted.
  world.steps->runUntilIdle();
  QFuture<void> pass = receiving->sync();
  receiving->setCloudEnabled(false);
  // The switch and the stored preference change at once, but the status says "pausing" until the
  // running pass has ended. Only then does it say "paused".
  QCOMPARE(receiving->cloudStatus(), QString(texts::kCloudPausing));
  QCOMPARE(world.preferences.boolValue("icloudEnabled"), std::optional<bool>(false));
  world.steps->runUntilIdle();
  // The future finishes for an interrupted pass too, so whoever waits for it is released.
  QVERIFY(pass.isFinished());
  QCOMPARE(receiving->cloudStatus(), QString(texts::kCloudPaused));
  QVERIFY(!receiving->syncing());
  // Switching off what is already off must not bring back the pausing status, since no pass is
  // left to end it.
  receiving->setCloudEnabled(false);
  QCOMPARE(receiving->cloudStatus(), QString(texts::kCloudPaused));
}

void LibraryViewModelTest::aCloudThatCannotWorkSwitchesReceivingOff_data() {
  QTest::addColumn<bool>("iCloud");  // else a file that is no cloud database
  QTest::addColumn<QString>("status");
  QTest::newRow("a build without iCloud access") << true << texts::kNotConfigured;
  QTest::newRow("not a cloud database") << false << texts::kCloudUnusable;
}

void LibraryViewModelTest::aCloudThatCannotWorkSwitchesReceivingOff() {
  QFETCH(bool, iCloud);
  QFETCH(QString, status);
  World world;
  auto options = world.options();
  if (iCloud) {
    options.cloud = LibraryCloud::iCloud();
    // Replaces the opening of iCloud with the configuration error of a build that has no access,
    // so the test contacts no real service. The throw happens when the model opens the cloud, not
    // when the options are made.
    options.cloud.open = []() -> std::shared_ptr<cloud::CloudDatabase> {
      throw cloud::CloudError(cloud::CloudErrorKind::configuration, "no CloudKit API token is configured");
    };
  } else {
    fs::path notACloud = world.folder / "notes.sqlite";
    // 4096 letters form a file that exists and has content but is not an SQLite database. The case
    // is thus a wrong file, not a missing one.
    files::writeFileAtomically(notACloud, std::string(4096, 'x'));
    options.cloud = LibraryCloud::location(notACloud.string());
  }
  auto model = world.model(std::move(options));
  LibraryReceiving* receiving = model->receiving();
  QCOMPARE(receiving->switchText(), QString(texts::cloudWording(iCloud).receiveSwitch));
  QSignalSpy switched(receiving, &LibraryReceiving::cloudEnabledChanged);
  receiving->setCloudEnabled(true);
  world.steps->runUntilIdle();
  QCOMPARE(receiving->cloudStatus(), status);
  QVERIFY(!receiving->cloudEnabled());
  // Two changes: on by the test, then off by the model once the cloud proved unusable. The stored
  // preference follows, so the setting does not stay on for a cloud that cannot work.
  QCOMPARE(switched.count(), 2);
  QCOMPARE(world.preferences.boolValue("icloudEnabled"), std::optional<bool>(false));
  // A desktop user is told what to do, not a command line.
  QVERIFY(!status.contains("--"));
}

void LibraryViewModelTest::aDamagedCloudRecordingIsListedUntilTheCloudIsRepaired() {
  World world;
  std::string good = world.phoneRecords("2026-03-05T08:00:00.000Z");
  std::string damaged = world.phoneRecords("2026-03-05T09:00:00.000Z");
  // The damage is done only in the cloud, so the phone's own file of this segment remains intact.
  // It is used further down to repair the cloud copy.
  fs::path original = LocalPhoneStore(world.phoneLibrary).recordDirectory(damaged) / segmentFilename(1);
  auto corrupted = testing::runProcess({kBin + "/sonvella-phone", "corrupt-cloud-segment", "--cloud",
                                        world.cloudFile.string(), "--id", damaged, "--index", "1"});
  QCOMPARE(corrupted.status, 0);

  auto model = world.model();
  LibraryReceiving* receiving = model->receiving();
  QSignalSpy arrived(receiving, &LibraryReceiving::recordingsArrived);
  receiving->setCloudEnabled(true);
  world.steps->runUntilIdle();
  QCOMPARE(receiving->cloudStatus(), QStringLiteral("1 条录音未能接收"));
  // One signal for the pass, naming only the recording that arrived whole, although both
  // recordings are new to the list.
  QCOMPARE(arrived.count(), 1);
  // The damaged one is a failure, not an arrival.
  QCOMPARE(arrived.first().first().toStringList(), QStringList{rowOf(*model, good)["displayTitle"].toString()});
  QCOMPARE(ids(*model).size(), 2);
  QVERIFY(rowOf(*model, good)["isCompleteLocally"].toBool());
  QVERIFY(!rowOf(*model, damaged)["isCompleteLocally"].toBool());
  // Named by its title once it lists, with the reason in Chinese.
  QCOMPARE(receiving->receiveFailures().size(), 1);
  QString line = receiving->receiveFailures().first();
  QString prefix = rowOf(*model, damaged)["displayTitle"].toString() + QStringLiteral("：");
  QVERIFY2(line.startsWith(prefix), qPrintable(line));
  // The segment and why, in the footer and in the arriving row; the segments after it arrived.
  QCOMPARE(line.mid(prefix.size()), QStringLiteral("云端的第 2 段已损坏"));
  QCOMPARE(rowOf(*model, damaged)["statusLine"].toString(), QStringLiteral("云端的第 2 段已损坏"));
  QCOMPARE(rowOf(*model, damaged)["receiveProblem"].toString(), QStringLiteral("云端的第 2 段已损坏"));
  // Only the damaged segment is missing. A bad segment therefore does not stop the pass from
  // fetching the rest of that recording, nor the other recording.
  QCOMPARE(rowOf(*model, damaged)["receivedCount"].toInt(), rowOf(*model, damaged)["segmentCount"].toInt() - 1);

  // The phone's copy put back in the cloud: the next pass receives it and the list clears.
  auto cloud = openCloudDatabase(world.cloudFile.string());
  const std::string zone = CloudKitArchiveTransport::kZoneName;
  // The record is fetched and changed rather than built anew, so its other fields go back as they
  // were and only the audio is replaced.
  auto segment = cloud->fetchRecord(zone, CloudKitArchiveTransport::segmentRecordName(damaged, segmentFilename(1)), {});
  segment.fields["audio"] = cloud::CloudAsset{original, {}, std::nullopt};
  cloud->saveRecord(zone, segment, {});
  receiving->sync();
  world.steps->runUntilIdle();
  QCOMPARE(receiving->cloudStatus(), QStringLiteral("已与 本地云端 cloud.sqlite 同步"));
  QCOMPARE(receiving->receiveFailures(), QStringList());
  QVERIFY(rowOf(*model, damaged)["isCompleteLocally"].toBool());
  QCOMPARE(rowOf(*model, damaged)["receiveProblem"].toString(), QString());
  QCOMPARE(arrived.count(), 1);  // completing a listed recording is no new arrival
}

void LibraryViewModelTest::exportReleaseAndDownload() {
  World world;
  std::string kept = world.phoneRecords("2026-03-04T08:00:00.000Z");
  std::string freed = world.phoneRecords("2026-03-04T09:00:00.000Z");
  RecordingSpec local;
  local.recordedAt = "2026-03-04T10:00:00.000Z";
  std::string exportedHere = world.builder.add(local);
  auto model = world.model();
  RecordingActions* actions = model->actions();
  model->receiving()->setCloudEnabled(true);
  world.steps->runUntilIdle();
  // Two recordings came from the phone by way of the cloud, and one was made directly in this
  // library.
  QCOMPARE(ids(*model).size(), 3);

  // While the export is in flight, a second export and a release are turned away.
  actions->exportRecording(QString::fromStdString(exportedHere));
  // The operation is marked as running as soon as it is requested, before any step has run. That
  // mark is what turns away the next two calls: a second export is ignored without a word, a
  // release gets a message.
  QCOMPARE(actions->exportingID(), QString::fromStdString(exportedHere));
  actions->exportRecording(QString::fromStdString(kept));
  QCOMPARE(actions->exportingID(), QString::fromStdString(exportedHere));
  actions->releaseLocalCopy(QString::fromStdString(kept));
  QCOMPARE(model->message(), QString(texts::kWaitForOperation));
  QCOMPARE(actions->copyOperationID(), QString());
  QCOMPARE(world.steps->pending(), size_t(1));
  // Cleared so that the empty message checked after the export proves that the export itself
  // reported nothing.
  model->setMessage({});
  world.steps->runUntilIdle();
  QCOMPARE(actions->exportingID(), QString());
  QCOMPARE(model->message(), QString());
  QCOMPARE(actions->exportedID(), QString::fromStdString(exportedHere));
  QCOMPARE(actions->exportProgress(), 1.0);
  fs::path exported = actions->exportURL().toLocalFile().toStdString();
  QCOMPARE(QString::fromStdString(exported.filename().string()),
           QString::fromStdString("录音-2026-03-04-" + exportedHere.substr(0, 8) + ".m4a"));
  QVERIFY(fs::file_size(exported) > 1000);

  // An export to a place the user chose is the user's: releasing the recording leaves it alone,
  // while the recording's own exports folder goes with its audio.
  // It has the mode the user's umask gives new files; what stays in the library stays private.
  fs::path outside = world.folder / "Music" / "晨会 2026-03-04.m4a";
  fs::create_directories(outside.parent_path());
  // New files normally ask for mode 0666, and a mask of 027 takes away group write and everything
  // for others, which gives the 0640 expected below. The mask belongs to the whole process and is
  // read when the file is created, so it has to stay set until the steps have run and be restored
  // before any check can leave the test.
  const mode_t umask = ::umask(027);
  actions->exportRecording(QString::fromStdString(freed), QUrl::fromLocalFile(QString::fromStdString(outside.string())).toString());
  world.steps->runUntilIdle();
  ::umask(umask);
  QCOMPARE(actions->exportingID(), QString());
  QCOMPARE(model->message(), QString());
  QCOMPARE(actions->exportURL().toLocalFile().toStdString(), outside.string());
  QVERIFY(fs::file_size(outside) > 1000);
  // The export leaves no partial file beside the finished one.
  QVERIFY(!fs::exists(fs::path(outside) += ".part"));
  // Confirms that the recording has an exports folder of its own before the release; without this,
  // its absence afterwards would prove nothing.
  QVERIFY(fs::exists(world.root / freed / "exports"));
  QCOMPARE(int(fs::status(outside).permissions()), 0640);
  QCOMPARE(int(fs::status(exported).permissions()), 0600);
  // These files were written while the mask was 027, yet they are 0600. Inside the library the
  // mode is set on purpose and does not follow the mask.
  for (const auto& entry : fs::directory_iterator(world.root / freed / "exports"))
    QCOMPARE(int(entry.status().permissions()), 0600);

  actions->releaseLocalCopy(QString::fromStdString(freed));
  QCOMPARE(actions->copyOperationID(), QString::fromStdString(freed));
  world.steps->runUntilIdle();
  QCOMPARE(actions->copyOperationID(), QString());
  QCOMPARE(model->message(), QString());
  // The address of the last export is forgotten when its recording is released, even though the
  // user's file is still there, as the next line checks.
  QVERIFY(actions->exportURL().isEmpty());
  QVERIFY(fs::file_size(outside) > 1000);
  QVERIFY(!fs::exists(world.root / freed / "exports"));
  QVERIFY(rowOf(*model, freed)["localCopyReleased"].toBool());
  QVERIFY(!rowOf(*model, freed)["isCompleteLocally"].toBool());

  // Completes the round trip: the release removed the local audio after the cloud was found to
  // hold it, and the download brings it back from there.
  actions->downloadLocalCopy(QString::fromStdString(freed));
  world.steps->runUntilIdle();
  QCOMPARE(actions->copyOperationID(), QString());
  QVERIFY(rowOf(*model, freed)["isCompleteLocally"].toBool());
  QCOMPARE(model->message(), QString());

  // A cloud copy missing a segment: the release is refused and the audio stays.
  auto dropped = testing::runProcess({kBin + "/sonvella-phone", "drop-cloud-segment", "--cloud",
                                      world.cloudFile.string(), "--id", kept, "--index", "1"});
  QCOMPARE(dropped.status, 0);
  // Releasing looks at what the cloud holds now, not at what was received earlier. The recording
  // is complete here, but with a segment missing from the cloud a release would lose audio, so
  // nothing is deleted, including the file of that very segment.
  actions->releaseLocalCopy(QString::fromStdString(kept));
  world.steps->runUntilIdle();
  QCOMPARE(actions->copyOperationID(), QString());
  QCOMPARE(model->message(), QString(otherCloud.releaseRefused));
  QVERIFY(rowOf(*model, kept)["isCompleteLocally"].toBool());
  QVERIFY(fs::exists(world.root / kept / "segment-0001.m4a"));
}

void LibraryViewModelTest::copyOperationsNeedTheCloud() {
  World world;
  std::string present = world.builder.add({});
  RecordingSpec released;
  released.released = true;
  std::string away = world.builder.add(released);
  RecordingSpec titled;
  titled.customTitle = "晨会";
  std::string named = world.builder.add(titled);
  // Receiving is never switched on in this test, so the copy operations find no cloud to work
  // with.
  auto model = world.model();
  RecordingActions* actions = model->actions();

  actions->releaseLocalCopy(QString::fromStdString(present));
  // The refusal is reported only after the steps have run, and the operation's id is cleared
  // again, so later operations are not blocked.
  world.steps->runUntilIdle();
  QCOMPARE(actions->copyOperationID(), QString());
  QCOMPARE(model->message(), QString(otherCloud.releaseNeedsCloud));
  QVERIFY(rowOf(*model, present)["isCompleteLocally"].toBool());

  // Its row names the cloud the audio stays in, never iCloud. Untitled rows do not repeat their
  // date and time as a title; a title of its own stays.
  QCOMPARE(rowOf(*model, away)["statusLine"].toString(), QString(otherCloud.releasedStatus));
  QCOMPARE(rowOf(*model, present)["rowTitle"].toString(), QString(texts::kUntitled));
  QCOMPARE(rowOf(*model, named)["rowTitle"].toString(), QStringLiteral("晨会"));
  model->setMessage({});
  actions->downloadLocalCopy(QString::fromStdString(away));
  world.steps->runUntilIdle();
  QCOMPARE(actions->copyOperationID(), QString());
  QCOMPARE(model->message(), QString(otherCloud.downloadNeedsCloud));

  // Released audio is neither played nor exported.
  model->setMessage({});
  actions->exportRecording(QString::fromStdString(away));
  // Checked without running any step: an export of released audio is turned away at once and never
  // counts as running.
  QCOMPARE(actions->exportingID(), QString());
  model->selection()->playRecording(QString::fromStdString(away));
  QCOMPARE(model->playback()->property("isLoading").toBool(), false);
}

void LibraryViewModelTest::exportOfARecordingDeletedMeanwhileEndsSilently() {
  World world;
  std::string id = world.builder.add({});
  auto model = world.model();
  RecordingActions* actions = model->actions();
  actions->exportRecording(QString::fromStdString(id));
  // The export has been requested but none of its work has run, so the recording disappears
  // exactly in between. The user meant to delete it, so the export ends without an error message
  // and without a result.
  world.builder.writeTombstoneOnly(id);
  world.steps->runUntilIdle();
  QCOMPARE(actions->exportingID(), QString());
  QCOMPARE(model->message(), QString());
  QVERIFY(actions->exportURL().isEmpty());
  QCOMPARE(actions->exportedID(), QString());
}

// The player follows the selected entry: a complete recording loads paused, an incomplete one
// stops the player, and a copy operation on it unloads it until the copy ends.
void LibraryViewModelTest::selectionLoadsWithoutPlaying() {
  World world;
  std::string complete = world.builder.add({});
  RecordingSpec released;
  released.released = true;
  released.recordedAt = "2026-03-02T01:00:00.000Z";
  std::string away = world.builder.add(released);
  world.preferences.setDouble(QString::fromStdString("playback." + complete), 2.0);
  auto model = world.model();
  RecordingSelection* selection = model->selection();
  QObject* player = model->playback();

  selection->select(QString::fromStdString(complete));
  // Selecting starts the load at once, but the audio is ready only after the steps have run. The
  // position then comes from the stored preference, and playback waits for the user.
  QVERIFY(player->property("isLoading").toBool());
  world.steps->runUntilIdle();
  QCOMPARE(player->property("recordingID").toString(), QString::fromStdString(complete));
  QCOMPARE(player->property("position").toDouble(), 2.0);
  QVERIFY(!player->property("isPlaying").toBool());

  // A refresh that changes nothing of the entry leaves the player alone.
  model->refresh();
  world.steps->runUntilIdle();
  QVERIFY(!player->property("isLoading").toBool());

  selection->select(QString::fromStdString(away));
  // No step runs between selecting and this check: the player lets go of the earlier recording
  // immediately instead of keeping it under an entry that cannot play.
  QCOMPARE(player->property("recordingID").toString(), QString());

  // Releasing the selected recording unloads it; once the release was refused it loads again.
  selection->select(QString::fromStdString(complete));
  world.steps->runUntilIdle();
  model->actions()->releaseLocalCopy(QString::fromStdString(complete));
  // The player gives up the recording as soon as the release is requested, before any file could
  // be removed. Receiving is off, so the release is then refused and the same recording is loaded
  // again, still paused.
  QCOMPARE(player->property("recordingID").toString(), QString());
  world.steps->runUntilIdle();
  QCOMPARE(model->message(), QString(otherCloud.releaseNeedsCloud));
  QCOMPARE(player->property("recordingID").toString(), QString::fromStdString(complete));
  QVERIFY(!player->property("isPlaying").toBool());
}

namespace {

// A cloud server and a client of it that has not signed in yet.
struct SignInWorld {
  // Comes first because the certificate, the server's database and the token file all lie in its
  // folder, which must outlast them.
  World world;
  testing::TestCertificate certificate = testing::TestCertificate::make(world.folder / "tls");
  std::string apiToken = "view-model-test-token";
  testing::CloudServerProcess server;
  std::shared_ptr<cloud::CloudKitWebServicesDatabase> client;

  // The container name and the API token given to the server must equal those in the client's
  // configuration below. The callback scheme the sign-in test expects is also made from this
  // container name.
  explicit SignInWorld(std::vector<std::string> extra = {})
      : server(kBin + "/sonvella-cloud-server", world.folder / "server.sqlite", certificate, apiToken,
               "iCloud.app.sonvella.Test", extra) {
    cloud::CloudKitWebServicesConfiguration configuration;
    configuration.serviceURL = server.origin();
    configuration.containerID = "iCloud.app.sonvella.Test";
    configuration.environment = "development";
    configuration.apiToken = apiToken;
    // The server's certificate is made for the test, so the client is given it as an authority;
    // otherwise the HTTPS connection would be refused.
    configuration.certificateAuthorities = certificate.certificate;
    client = std::make_shared<cloud::CloudKitWebServicesDatabase>(
        configuration, cloud::WebAuthTokenStore(world.folder / "token" / "test.token"));
  }
  // Drops this reference while the server process is still running. A model built from this world
  // shares the client, so it must be destroyed earlier, which declaring it after the SignInWorld
  // ensures.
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
  LibraryReceiving* receiving = model->receiving();
  auto& steps = *signIn.world.steps;
  QVERIFY(receiving->signInAvailable());
  QCOMPARE(receiving->signInCallbackScheme(), QStringLiteral("cloudkit-iCloud.app.sonvella.Test"));
  receiving->setCloudEnabled(true);
  steps.runUntilIdle();
  // The first pass fails for want of a sign-in, but unlike a cloud that cannot work at all this
  // leaves receiving on. The pass after the sign-in therefore runs without the switch being
  // touched again.
  QCOMPARE(receiving->cloudStatus(), QString(otherCloud.signInNeeded));
  QVERIFY(receiving->signInNeeded());

  receiving->beginSignIn();
  QVERIFY(receiving->signingIn());
  steps.runUntilIdle();
  QVERIFY(!receiving->signingIn());
  // The address is fetched from the cloud by a step, so it can be read only after the steps have
  // run. signingIn covers that request, not the time the user spends in the browser.
  QVERIFY(receiving->signInURL().startsWith("https://"));
  // Plays the browser's part against the test server and returns the callback address a real
  // browser would be sent to.
  std::string callback = signIn.server.followSignIn(receiving->signInURL().toStdString());

  // Carrying a token parameter is not enough: an address that is not the expected callback is
  // refused with a message, and the sign-in is still needed afterwards.
  receiving->completeSignIn(QStringLiteral("https://elsewhere.example/?ckWebAuthToken=stolen"));
  steps.runUntilIdle();
  QVERIFY(!model->message().isEmpty());
  QVERIFY(receiving->signInNeeded());
  // A paste without a token says so, instead of "the cloud's answer cannot be read".
  receiving->completeSignIn(QStringLiteral("我已经登录了"));
  steps.runUntilIdle();
  QVERIFY2(model->message().startsWith(QStringLiteral("粘贴的内容里没有登录令牌")), qPrintable(model->message()));
  QVERIFY(receiving->signInNeeded());

  model->setMessage({});
  receiving->completeSignIn(QString::fromStdString(callback));
  steps.runUntilIdle();
  QVERIFY(!receiving->signingIn());
  // No sync is requested here; completing the sign-in starts the pass that leads to this status.
  QCOMPARE(receiving->cloudStatus(), texts::withCloud(texts::kSynced, receiving->cloudName()));
  QVERIFY(!receiving->signInNeeded());
  QCOMPARE(model->message(), QString());
}

void LibraryViewModelTest::accountWithoutWebAccess() {
  SignInWorld signIn;
  // Set on the server before the model first contacts it, so every answer the client gets comes
  // from an account without web access.
  signIn.server.control({{"webAccessOff", true}});
  auto model = signIn.model();
  LibraryReceiving* receiving = model->receiving();
  auto& steps = *signIn.world.steps;
  receiving->setCloudEnabled(true);
  steps.runUntilIdle();
  receiving->beginSignIn();
  steps.runUntilIdle();
  // The refusal may come before a sign-in page is offered or only once the sign-in is completed.
  // The test allows either path and requires the same end.
  if (!receiving->signInURL().isEmpty()) {
    std::string callback = signIn.server.followSignIn(receiving->signInURL().toStdString());
    receiving->completeSignIn(QString::fromStdString(callback));
    steps.runUntilIdle();
  }
  QCOMPARE(receiving->cloudStatus(), QString(otherCloud.noWebAccess));
  // Signing in again would not give the account web access, so the status explains the cause and
  // no sign-in is asked for.
  QVERIFY(!receiving->signInNeeded());
}

}  // namespace sonvella

// Uses a QCoreApplication, so the tests need no display, while timers and the event loop still
// work. The include after it is required because a class with Q_OBJECT is defined in this source
// file rather than in a header.
QTEST_GUILESS_MAIN(sonvella::LibraryViewModelTest)
#include "library_view_model_test.moc"
