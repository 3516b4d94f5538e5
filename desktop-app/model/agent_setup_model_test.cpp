// The agent setup sheet's model over a real library (made through intake), the real access
// controller and handoff export, and the test build of SonvellaAgent preparing the random-weight
// model from a local HTTPS stand-in for the hub.
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <fstream>

#include <nlohmann/json.hpp>

#include "agent-bridge/access.h"
#include "agent-bridge/catalog.h"
#include "desktop-app/model/agent_setup_model.h"
#include "foundation/files.h"
#include "tests/library-builder/library_builder.h"
#include "tests/support/temporary_folder.h"

namespace fs = std::filesystem;
using namespace sonvella;

namespace {

struct RecordingClipboard final : TextClipboard {
  QStringList texts;
  void setText(const QString& text) override { texts.append(text); }
};

struct RecordingBrowser final : FolderBrowser {
  std::vector<fs::path> folders;
  void openFolder(const fs::path& folder) override { folders.push_back(folder); }
};

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A stand-in for SonvellaAgent that writes its arguments, one per line, and exits with `status`.
fs::path argumentRecorder(const fs::path& folder, int status) {
  const fs::path script = folder / ("agent-exit-" + std::to_string(status));
  std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\nexit "
                        << status << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

}  // namespace

class AgentSetupModelTest : public QObject {
  Q_OBJECT

  std::unique_ptr<testing::TemporaryFolder> folder_;
  fs::path library_;
  std::vector<std::string> ids_;
  RecordingClipboard clipboard_;
  RecordingBrowser browser_;
  // File work runs when a test says so; the tool's own process is still waited for.
  std::shared_ptr<SteppedExecutor> steps_ = std::make_shared<SteppedExecutor>();

  fs::path stateRoot() const { return library_ / "agent"; }
  AppInstallation installed() const {
    return {fs::path(SONVELLA_BUILD_DIR) / "tests/SonvellaAgentSpeechTest", fs::path(SONVELLA_BUILD_DIR) / "Resources"};
  }
  std::unique_ptr<AgentSetupModel> makeModel(std::optional<fs::path> library, AppInstallation installation) {
    return std::make_unique<AgentSetupModel>(std::move(library), std::move(installation), clipboard_, browser_, steps_);
  }
  std::vector<BridgeGrant> grants() const { return AgentAccessController(stateRoot()).grants(); }

 private slots:
  void initTestCase() {
    folder_ = std::make_unique<testing::TemporaryFolder>("agent-setup");
    library_ = folder_->path() / "library";
    testing::LibraryBuilder builder(library_);
    ids_.push_back(builder.add({}));
    testing::RecordingSpec second;
    second.recordedAt = "2026-03-02T01:00:00.000Z";
    ids_.push_back(builder.add(second));
  }

  void init() { clipboard_.texts.clear(), browser_.folders.clear(); }

  void generateNeedsAScope() {
    auto model = makeModel(library_, installed());
    model->open({});
    QVERIFY(!model->canGenerate());
    QCOMPARE(model->scopeNote(), QStringLiteral("只授权当前选中的 0 段录音。"));
    model->setWholeLibrary(true);
    QVERIFY(model->canGenerate());
    QCOMPARE(model->scopeNote(), QStringLiteral("此应用可以按任务读取已有和新增录音。你可以随时撤销。"));
    model->open({QString::fromStdString(ids_[0])});
    QVERIFY(!model->wholeLibrary());
    QVERIFY(model->canGenerate());
    QCOMPARE(model->scopeNote(), QStringLiteral("只授权当前选中的 1 段录音。"));
  }

  // A stdio client gets its configuration at once, for exactly the selected recording.
  void stdioClientGetsInstructionsAtOnce() {
    auto model = makeModel(library_, installed());
    model->open({QString::fromStdString(ids_[0])});
    QCOMPARE(model->headingTitle(), QStringLiteral("交给你选的应用"));
    model->generateGuide();
    QCOMPARE(model->notice(), QStringLiteral("请在所选应用中完成连接并确认访问。"));
    QVERIFY(model->generated().contains(QString::fromStdString(installed().agentExecutable->string())));
    QCOMPARE(model->headingTitle(), QStringLiteral("连接指引已备好"));
    QVERIFY(model->briefPose());
    const auto all = grants();
    QCOMPARE(all.size(), size_t(1));
    QCOMPARE(all[0].clientID, std::string("codex"));
    QVERIFY(!all[0].scope.allRecordings);
    QCOMPARE(all[0].scope.recordingIDs, std::set<std::string>{ids_[0]});
    model->revokeAccess();
  }

  // A handoff client: the notice announces the work, then the guide names the new folder right
  // after its first line and ends with the folder's README. Only a whole-library grant carries the
  // brief day.
  void handoffClientGetsAPreparedFolder_data() {
    QTest::addColumn<bool>("wholeLibrary");
    QTest::newRow("selected recording") << false;
    QTest::newRow("whole library") << true;
  }
  void handoffClientGetsAPreparedFolder() {
    QFETCH(bool, wholeLibrary);
    auto model = makeModel(library_, installed());
    model->open({QString::fromStdString(ids_[1])});
    model->setAgentID(QStringLiteral("lingxi"));
    model->setWholeLibrary(wholeLibrary);
    model->setBriefDate(QDate(2026, 3, 2));
    QSignalSpy notices(model.get(), &AgentSetupModel::noticeChanged);
    model->generateGuide();
    QCOMPARE(model->notice(), QStringLiteral("正在准备连接材料…"));
    QVERIFY(model->generated().isEmpty());
    steps_->runUntilIdle();
    QCOMPARE(model->notice(), QStringLiteral("材料已备好，请在所选应用中确认访问。"));
    QCOMPARE(notices.count(), 2);

    const QStringList lines = model->generated().split('\n');
    QCOMPARE(lines[0], QStringLiteral("请在此电脑的本地项目中读取材料包："));
    const fs::path destination = lines[1].toStdString();
    QVERIFY(destination.is_absolute());
    QCOMPARE(destination.parent_path(), stateRoot() / "handoffs");
    QVERIFY(model->generated().endsWith(QString::fromStdString(readText(destination / "README.md"))));
    const auto manifest = nlohmann::json::parse(readText(destination / "recordings.json"));
    if (wholeLibrary) {
      QCOMPARE(manifest.value("requestedDay", ""), std::string("2026-03-02"));
    } else {
      QVERIFY(!manifest.contains("requestedDay") || manifest["requestedDay"].is_null());
    }
    model->revokeAccess();
  }

  void revokeClearsTheGuideEvenWithoutAGrant() {
    auto model = makeModel(library_, installed());
    model->open({QString::fromStdString(ids_[0])});
    steps_->runUntilIdle();
    QVERIFY(!model->hasGrant());
    model->generateGuide();
    QVERIFY(!model->generated().isEmpty());
    QVERIFY(model->hasGrant());
    model->revokeAccess();
    QCOMPARE(model->notice(), QStringLiteral("已撤销访问"));
    QVERIFY(model->generated().isEmpty());
    QVERIFY(grants().empty());
    QVERIFY(!model->hasGrant());
    model->setAgentID(QStringLiteral("cursor"));
    model->revokeAccess();
    QCOMPARE(model->notice(), QStringLiteral("已撤销访问"));
  }

  // The grant state is read from the chosen client's grant file off the main thread, when the
  // sheet opens and when the client changes; a file that is not a grant is said, not hidden, and
  // leaves something to revoke.
  void grantStateIsReadOnTheExecutor() {
    AgentAccessController(stateRoot()).grant("cursor", true, {});
    auto model = makeModel(library_, installed());
    model->open({});
    model->setAgentID(QStringLiteral("cursor"));
    QVERIFY(!model->hasGrant());  // nothing read on the main thread
    QVERIFY(steps_->pending() > 0);
    steps_->runUntilIdle();
    QVERIFY(model->hasGrant());
    model->setAgentID(QStringLiteral("codex"));
    steps_->runUntilIdle();
    QVERIFY(!model->hasGrant());

    files::writeFileAtomically(stateRoot() / "grants/codex.json", "{", 0600);
    model->open({});
    steps_->runUntilIdle();
    QVERIFY(model->hasGrant());
    QVERIFY(!model->notice().isEmpty());
    model->revokeAccess();
    QVERIFY(!model->hasGrant());
    QCOMPARE(model->notice(), QStringLiteral("已撤销访问"));
    AgentAccessController(stateRoot()).revoke("cursor");
    QVERIFY(grants().empty());
  }

  void copyingCountsEveryCopy() {
    auto model = makeModel(library_, installed());
    model->open({QString::fromStdString(ids_[0])});
    model->setBriefDate(QDate(2026, 3, 1));
    model->generateGuide();
    model->copyGuide();
    model->copyBriefTask();
    QCOMPARE(model->copyReaction(), 2);
    QCOMPARE(model->notice(), QStringLiteral("已复制"));
    QVERIFY(model->noticeIsCopied());
    QCOMPARE(clipboard_.texts.size(), 2);
    QCOMPARE(clipboard_.texts[0], model->generated());
    QCOMPARE(clipboard_.texts[1], QString::fromStdString(briefTaskText({ids_[0]}, "2026-03-01")));
    QVERIFY(clipboard_.texts[1].startsWith(QStringLiteral("请使用 daily-audio-brief Skill，为2026-03-01 的录音")));
    model->open({});
    QCOMPARE(model->copyReaction(), 0);
    QVERIFY(model->notice().isEmpty());
    QVERIFY(model->generated().isEmpty());
    AgentAccessController(stateRoot()).revoke("codex");
  }

  void bareBriefSkillFolderIsOpened() {
    auto model = makeModel(library_, installed());
    model->openBriefSkill();
    QCOMPARE(browser_.folders.size(), size_t(1));
    QCOMPARE(browser_.folders[0], *installed().resources / "skills/daily-audio-brief");
    auto bare = makeModel(library_, {installed().agentExecutable, std::nullopt});
    bare->openBriefSkill();
    QCOMPARE(browser_.folders.size(), size_t(1));
  }

  // Without the tool beside the app, or without a library, nothing is granted and the sheet says why.
  void missingToolOrLibrary() {
    auto noTool = makeModel(library_, {std::nullopt, installed().resources});
    noTool->open({QString::fromStdString(ids_[0])});
    noTool->generateGuide();
    QCOMPARE(noTool->notice(), QStringLiteral("配套工具尚未安装完整，请重新安装应用"));
    QVERIFY(grants().empty());
    noTool->prepareModel();
    QCOMPARE(noTool->notice(), QStringLiteral("配套工具尚未安装完整"));
    QVERIFY(!noTool->preparation()->preparing());

    auto noLibrary = makeModel(std::nullopt, installed());
    noLibrary->open({QString::fromStdString(ids_[0])});
    noLibrary->generateGuide();
    QVERIFY(noLibrary->notice().isEmpty());
    QVERIFY(noLibrary->generated().isEmpty());
    QCOMPARE(noLibrary->preparation()->modelStatus(), QStringLiteral("首次准备后，可以在本机处理录音。"));
    noLibrary->prepareModel();
    QCOMPARE(noLibrary->notice(), QStringLiteral("配套工具尚未安装完整"));
    noLibrary->revokeAccess();
    QCOMPARE(noLibrary->notice(), QStringLiteral("已撤销访问"));
  }

  // The tool gets exactly five arguments (an empty assets path without resources); exit 0 with
  // no verified model, or a failing exit, ends as a failed preparation.
  void preparationFailures_data() {
    QTest::addColumn<int>("exitStatus");
    QTest::newRow("exit 0, model not verified") << 0;
    QTest::newRow("exit 1") << 1;
  }
  void preparationFailures() {
    QFETCH(int, exitStatus);
    const fs::path tool = argumentRecorder(folder_->path(), exitStatus);
    auto model = makeModel(library_, {tool, std::nullopt});
    model->prepareModel();
    QVERIFY(model->preparation()->preparing());
    QCOMPARE(model->preparation()->modelStatus(), QStringLiteral("正在下载并校验本机模型…"));
    QTRY_VERIFY_WITH_TIMEOUT((steps_->runUntilIdle(), !model->preparation()->preparing()), 30000);
    QCOMPARE(model->preparation()->modelStatus(), QStringLiteral("准备未完成，请检查网络和可用空间后重试。"));
    QCOMPARE(QString::fromStdString(readText(tool.string() + ".args")),
             QStringLiteral("prepare-model\n--state\n%1\n--assets\n\n").arg(QString::fromStdString(stateRoot().string())));
  }

  void downloadSizeIsStatedInDecimalUnits_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("megabytes") << qint64(579'310'408) << QStringLiteral("579 MB");
    QTest::newRow("rounded") << qint64(999'400'000) << QStringLiteral("999 MB");
    QTest::newRow("gigabytes") << qint64(1'627'825'678) << QStringLiteral("1.6 GB");
  }
  void downloadSizeIsStatedInDecimalUnits() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(SpeechModelPreparation::downloadSizeText(bytes), text);
  }

  // The real tool prepares the test model from the local hub; the sheet then reads it as ready.
  void preparationWithTheRealTool() {
    const fs::path hub = fs::path(SONVELLA_BUILD_DIR) / "tests/speech/hub";
    const fs::path key = folder_->path() / "hub-key.pem";
    QProcess openssl;
    openssl.setStandardErrorFile(QProcess::nullDevice());
    openssl.start("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                              QString::fromStdString(key.string()), "-out", QString::fromStdString((hub / "ca.pem").string()),
                              "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    QVERIFY(openssl.waitForFinished(60000));
    QCOMPARE(openssl.exitCode(), 0);
    QProcess server;
    server.setProgram("node");
    server.setArguments({QString(SONVELLA_SOURCE_DIR) + "/tests/speech/model_hub_server.js",
                         QString::fromStdString((hub / "files").string()),
                         QString::fromStdString((hub / "ca.pem").string()), QString::fromStdString(key.string()),
                         QString::number(SONVELLA_TEST_HUB_PORT)});
    server.start();
    QVERIFY(server.waitForReadyRead(30000));
    QCOMPARE(server.readLine().trimmed(), QByteArray::number(SONVELLA_TEST_HUB_PORT));

    auto model = makeModel(library_, installed());
    model->open({});
    steps_->runUntilIdle();
    QCOMPARE(model->preparation()->modelStatus(), SpeechModelPreparation::downloadText());
    model->prepareModel();
    QTRY_VERIFY_WITH_TIMEOUT((steps_->runUntilIdle(), !model->preparation()->preparing()), 300000);
    QCOMPARE(model->preparation()->modelStatus(), QStringLiteral("本机模型已就绪"));
    model->open({});
    QCOMPARE(model->preparation()->modelStatus(), QStringLiteral("首次准备后，可以在本机处理录音。"));
    steps_->runUntilIdle();
    QCOMPARE(model->preparation()->modelStatus(), QStringLiteral("本机模型已就绪"));
    server.kill();
    server.waitForFinished();
  }
};

QTEST_GUILESS_MAIN(AgentSetupModelTest)
#include "agent_setup_model_test.moc"
