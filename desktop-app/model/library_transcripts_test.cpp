// Transcripts made ahead, as the library window's model drives them: the switch's default, the
// background run (a stand-in for SonvellaAgent that records how it was started and how it was
// ended), the marks of the rows and today's share, read from a store folder the test fills, and
// the sweep of derived data after a refresh. Work off the main thread runs when the test says.
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <fstream>

#include "agent-bridge/access.h"
#include "desktop-app/model/library_texts.h"
#include "desktop-app/model/library_view_model.h"
#include "foundation/files.h"
#include "tests/library-builder/library_builder.h"

namespace sonvella {
namespace fs = std::filesystem;
using testing::LibraryBuilder;
using testing::RecordingSpec;

namespace {

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int lineCount(const fs::path& file) {
  const std::string text = readText(file);
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Stands in for SonvellaAgent: writes its arguments, counts its runs, moves a staged store entry
// into place and says so as a run does, then ends at once when told to, or waits for SIGTERM and
// notes it.
constexpr const char* kAgentScript = R"sh(#!/bin/sh
dir=$(dirname "$0")
printf '%s\n' "$@" > "$dir/args"
echo run >> "$dir/runs"
if [ -f "$dir/staged.to" ]; then mv "$dir/staged.json" "$(cat "$dir/staged.to")"; rm "$dir/staged.to"; fi
echo '{"event":"progress","filesDone":1}'
if [ -f "$dir/exit-now" ]; then echo '{"event":"done"}'; exit 0; fi
trap 'echo term >> "$dir/terms"; kill $! 2>/dev/null; exit 0' TERM
sleep 600 &
wait
)sh";

const TranscriptFingerprint kModel{"test-model", {{"variant", 1}}};
const TranscriptFingerprint kOtherModel{"test-model", {{"variant", 2}}};

struct World {
  QTemporaryDir dir;
  fs::path folder = dir.path().toStdString();
  fs::path root = folder / "library";
  fs::path state = root / "agent";
  fs::path agent = folder / "agent" / "SonvellaAgent";
  SettingsPreferences preferences{QString::fromStdString((folder / "preferences.ini").string())};
  LibraryBuilder builder{root};
  std::shared_ptr<SteppedExecutor> steps = std::make_shared<SteppedExecutor>();

  World() {
    files::createDirectories(agent.parent_path(), 0700);
    std::ofstream(agent) << kAgentScript;
    fs::permissions(agent, fs::perms::owner_all);
    files::createDirectories(state, 0700);
  }

  // The model counts as installed while this file exists.
  void installModel() { files::writeFileAtomically(state / "model-installed", "", 0600); }
  void grant() { AgentAccessController(state).grant("codex", true, {}); }

  std::unique_ptr<LibraryViewModel> model() {
    LibraryViewModelOptions options;
    options.root = root;
    options.preferences = &preferences;
    options.executor = steps;
    options.agentExecutable = agent;
    options.transcriptFingerprint = [](const fs::path& stateRoot) -> std::optional<TranscriptFingerprint> {
      if (!fs::exists(stateRoot / "model-installed")) return std::nullopt;
      return kModel;
    };
    auto made = std::make_unique<LibraryViewModel>(std::move(options));
    steps->runUntilIdle();
    return made;
  }

  fs::path storeFolder(const TranscriptFingerprint& fingerprint = kModel) {
    return state / "transcripts" / fingerprint.digest();
  }
  // The store's file name of each of the recording's segments, in manifest order.
  std::vector<std::string> entryNames(const std::string& id) {
    std::vector<std::string> names;
    const LocalPhoneRecording record = builder.store().loadRecord(id);
    for (const auto& segment : record.manifest->segments)
      names.push_back(storedAudioKey(segment.sha256, segment.byteCount) + ".json");
    return names;
  }
  // Stores the transcripts of the recording's segments at `positions` (all when empty).
  void store(const std::string& id, std::vector<size_t> positions = {},
             const TranscriptFingerprint& fingerprint = kModel) {
    auto names = entryNames(id);
    if (positions.empty())
      for (size_t i = 0; i < names.size(); ++i) positions.push_back(i);
    files::createDirectories(storeFolder(fingerprint), 0700);
    for (size_t p : positions) files::writeFileAtomically(storeFolder(fingerprint) / names[p], "{}", 0600);
  }
  double seconds(const std::string& id, std::vector<size_t> positions = {}) {
    const LocalPhoneRecording record = builder.store().loadRecord(id);
    const auto& segments = record.manifest->segments;
    double total = 0;
    for (size_t p = 0; p < segments.size(); ++p)
      if (positions.empty() || std::find(positions.begin(), positions.end(), p) != positions.end())
        total += segments[p].durationSeconds;
    return total;
  }

  int runs() { return lineCount(agent.parent_path() / "runs"); }
  int terms() { return lineCount(agent.parent_path() / "terms"); }
};

// A moment of today in this computer's time zone, as a manifest writes it.
std::string todayAt(int second) {
  QDateTime moment(QDate::currentDate().startOfDay().addSecs(second));
  return moment.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")).toStdString();
}

QString transcriptOf(LibraryViewModel& model, const std::string& id) {
  return model.recordings()->get(QString::fromStdString(id))["transcript"].toString();
}

}  // namespace

class LibraryTranscriptsTest : public QObject {
  Q_OBJECT

 private slots:
  // Until the user chooses, the switch is on exactly when some client holds a grant; a choice
  // is kept whatever the grants.
  void switchDefaultFollowsGrants_data() {
    QTest::addColumn<int>("chosen");  // -1: never chosen, 0: off, 1: on
    QTest::addColumn<bool>("granted");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("never chosen, no grant") << -1 << false << false;
    QTest::newRow("never chosen, a grant") << -1 << true << true;
    QTest::newRow("chosen off, a grant") << 0 << true << false;
    QTest::newRow("chosen on, no grant") << 1 << false << true;
  }
  void switchDefaultFollowsGrants() {
    QFETCH(int, chosen);
    QFETCH(bool, granted);
    QFETCH(bool, enabled);
    World world;
    if (chosen >= 0) world.preferences.setBool(LibraryTranscripts::kPreferenceKey, chosen == 1);
    if (granted) world.grant();
    auto model = world.model();
    QCOMPARE(model->transcripts()->backgroundEnabled(), enabled);

    // A grant made later turns a switch never chosen on, and that starts a run.
    if (chosen < 0 && !granted) {
      world.installModel();
      QSignalSpy changed(model->transcripts(), &LibraryTranscripts::backgroundEnabledChanged);
      world.grant();
      model->transcripts()->grantsChanged();
      world.steps->runUntilIdle();
      QCOMPARE(changed.count(), 1);
      QVERIFY(model->transcripts()->backgroundEnabled());
      QVERIFY(model->transcripts()->running());
    }
    model->transcripts()->setBackgroundEnabled(!enabled);
    QCOMPARE(world.preferences.boolValue(LibraryTranscripts::kPreferenceKey), std::optional<bool>(!enabled));
  }

  // Started at start-up and on later triggers only with the switch on and a model installed;
  // never two at once; turning the switch off ends the run with SIGTERM; a run that ends is not
  // started again until the next trigger, and a trigger during a run starts one more after it.
  void runFollowsTriggersAndTheSwitch() {
    World world;
    world.grant();
    auto model = world.model();
    LibraryTranscripts* transcripts = model->transcripts();
    QVERIFY(transcripts->backgroundEnabled());
    QVERIFY(!transcripts->running());  // no model installed
    QCOMPARE(world.runs(), 0);

    world.installModel();
    emit model->receiving()->receivedRecordings();  // a sync that received something
    world.steps->runUntilIdle();
    QVERIFY(transcripts->running());
    QTRY_COMPARE(world.runs(), 1);
    QCOMPARE(QString::fromStdString(readText(world.agent.parent_path() / "args")),
             QStringLiteral("transcribe-library\n--library\n%1\n--state\n%2\n")
                 .arg(QString::fromStdString(world.root.string()), QString::fromStdString(world.state.string())));

    transcripts->start();
    world.steps->runUntilIdle();
    transcripts->setBackgroundEnabled(false);
    QTRY_VERIFY(!transcripts->running());
    QCOMPARE(world.terms(), 1);
    QCOMPARE(world.runs(), 1);  // the start during the run was dropped with the switch
    transcripts->start();
    world.steps->runUntilIdle();
    QVERIFY(!transcripts->running());

    // Runs that end by themselves.
    files::writeFileAtomically(world.agent.parent_path() / "exit-now", "", 0600);
    transcripts->setBackgroundEnabled(true);
    world.steps->runUntilIdle();
    QVERIFY(transcripts->running());
    transcripts->start();  // during the run: one more after it
    transcripts->start();
    QTRY_VERIFY_WITH_TIMEOUT((world.steps->runUntilIdle(), world.runs() == 3 && !transcripts->running()), 10000);
    world.steps->runUntilIdle();
    QCOMPARE(world.steps->pending(), size_t(0));
    QCOMPARE(world.runs(), 3);

    // Quitting ends a run still going.
    fs::remove(world.agent.parent_path() / "exit-now");
    transcripts->start();
    world.steps->runUntilIdle();
    QTRY_COMPARE(world.runs(), 4);
    model.reset();
    QCOMPARE(world.terms(), 2);
  }

  // Ready: every segment stored under the current model. Waiting: complete here and not ready.
  // Today's share counts the audio of today's complete recordings, segment by segment. Nothing
  // shows with the switch off or without a model.
  void marksAndTodaysShareComeFromTheStore() {
    World world;
    // Each recording's own audio, so that one's stored segments are not another's.
    RecordingSpec spec;
    spec.recordedAt = todayAt(3600);
    spec.segments = {&testing::shortFixture(0)};
    const std::string ready = world.builder.add(spec);
    spec.recordedAt = todayAt(7200);
    spec.segments = {&testing::shortFixture(1), &testing::shortFixture(2)};
    const std::string partial = world.builder.add(spec);
    spec.recordedAt = todayAt(9000);
    spec.segments = {&testing::shortFixture(0), &testing::longFixture()};
    spec.missing = {1};
    spec.finalized = false;
    const std::string arriving = world.builder.add(spec);
    spec = {};
    spec.recordedAt = "2026-03-01T01:00:00.000Z";
    spec.segments = {&testing::shortFixture(0)};
    const std::string older = world.builder.add(spec);
    world.store(ready);
    world.store(partial, {0});
    world.store(partial, {1}, kOtherModel);  // another model's text does not count
    world.installModel();
    world.preferences.setBool(LibraryTranscripts::kPreferenceKey, false);
    auto model = world.model();
    LibraryTranscripts* transcripts = model->transcripts();
    QCOMPARE(transcriptOf(*model, ready), QString());
    QCOMPARE(transcripts->todayText(), QString());

    QSignalSpy changed(model->recordings(), &QAbstractItemModel::dataChanged);
    transcripts->setBackgroundEnabled(true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(transcriptOf(*model, ready), QStringLiteral("ready"));
    QCOMPARE(transcriptOf(*model, older), QStringLiteral("ready"));
    QCOMPARE(transcriptOf(*model, partial), QStringLiteral("waiting"));
    QCOMPARE(transcriptOf(*model, arriving), QString());
    QCOMPARE(model->recordings()->get(QString::fromStdString(partial))["transcriptText"].toString(),
             QString::fromUtf8(library_texts::kTranscriptWaiting));
    const double share = (world.seconds(ready) + world.seconds(partial, {0})) / (world.seconds(ready) + world.seconds(partial));
    const int percent = static_cast<int>(std::floor(100 * share));
    QVERIFY(percent > 0 && percent < 100);
    QCOMPARE(transcripts->todayText(), QStringLiteral("今天的录音已转写 %1%").arg(percent));

    // A file the run stores is shown when the run says so.
    files::writeFileAtomically(world.agent.parent_path() / "staged.json", "{}", 0600);
    const auto names = world.entryNames(partial);
    files::writeFileAtomically(world.agent.parent_path() / "staged.to", (world.storeFolder() / names[1]).string(), 0600);
    transcripts->start();
    QTRY_VERIFY_WITH_TIMEOUT((world.steps->runUntilIdle(), transcriptOf(*model, partial) == "ready"), 10000);
    QCOMPARE(transcripts->todayText(), QStringLiteral("今天的录音已转写 100%"));

    transcripts->setBackgroundEnabled(false);
    QCOMPARE(transcriptOf(*model, ready), QString());
    QCOMPARE(transcripts->todayText(), QString());
    QTRY_VERIFY(!transcripts->running());
  }

  // The sweep after a refresh: another model's transcripts go at the first pass, a deleted
  // recording's go after the pass that saw it leave.
  void derivedDataOfGoneAudioAndOtherModelsGoes() {
    World world;
    RecordingSpec spec;
    spec.segments = {&testing::shortFixture(0)};
    const std::string kept = world.builder.add(spec);
    spec.recordedAt = "2026-03-02T01:00:00.000Z";
    spec.segments = {&testing::shortFixture(1)};
    const std::string deleted = world.builder.add(spec);
    const fs::path keptEntry = world.storeFolder() / world.entryNames(kept)[0];
    const fs::path deletedEntry = world.storeFolder() / world.entryNames(deleted)[0];
    world.store(kept);
    world.store(deleted);
    world.store(kept, {}, kOtherModel);
    world.installModel();
    auto model = world.model();
    QVERIFY(!fs::exists(world.storeFolder(kOtherModel)));
    QVERIFY(fs::exists(deletedEntry));

    world.builder.store().writeTombstone(deleted, {}, false);
    model->refresh();
    world.steps->runUntilIdle();
    QVERIFY(fs::exists(keptEntry));
    QVERIFY(!fs::exists(deletedEntry));
  }
};

}  // namespace sonvella

QTEST_GUILESS_MAIN(sonvella::LibraryTranscriptsTest)
#include "library_transcripts_test.moc"
