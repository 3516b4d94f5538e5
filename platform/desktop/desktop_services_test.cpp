#include <QClipboard>
#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "foundation/files.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/desktop_notifications.h"
#include "platform/desktop/file_clipboard.h"
#include "platform/desktop/file_manager.h"
#include "platform/desktop/login_item.h"
#include "platform/desktop/mpris_player.h"
#include "platform/desktop/portal_file_chooser.h"
#include "platform/desktop/single_instance.h"
#include "tests/support/fake_file_chooser_portal.h"
#include "tests/support/private_session_bus.h"

using namespace sonvella::desktop;
namespace fs = std::filesystem;

namespace {

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Stands in for a file manager on the test's own bus and records what it was asked to show.
class FakeFileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
 public:
  QStringList shown;
 public slots:
  void ShowItems(const QStringList& uris, const QString&) { shown += uris; }
};

// Stands in for the desktop's notification service and records every call.
class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  struct Call {
    uint replaces;
    QString summary, body, desktopEntry;
  };
  QList<Call> calls;
 public slots:
  uint Notify(const QString&, uint replaces, const QString&, const QString& summary, const QString& body,
              const QStringList&, const QVariantMap& hints, int) {
    calls.append({replaces, summary, body, hints.value("desktop-entry").toString()});
    return replaces ? replaces : 40 + uint(calls.size());
  }
};

}  // namespace

class DesktopServicesTest : public QObject {
  Q_OBJECT

 private slots:
  void execArgumentsComeBackWhole_data() {
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "/opt/sonvella/bin/SonvellaMac" << "/opt/sonvella/bin/SonvellaMac";
    QTest::newRow("space") << "/home/a b/SonvellaMac" << "\"/home/a b/SonvellaMac\"";
    QTest::newRow("quote and dollar") << "/x/\"$y" << "\"/x/\\\"\\$y\"";
    QTest::newRow("backslash") << "/x\\y" << "\"/x\\\\y\"";
    QTest::newRow("field code") << "/x/100%u" << "/x/100%%u";
    QTest::newRow("empty") << "" << "\"\"";
  }
  void execArgumentsComeBackWhole() {
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(execArgument(argument.toStdString())), expected);
  }

  void execArgumentRefusesNewline() { QVERIFY_THROWS_EXCEPTION(std::invalid_argument, execArgument("/a\nb")); }

  void registrationDeclaresSchemesAndKeepsOtherDefaults() {
    QTemporaryDir dir;
    const fs::path data = dir.filePath("data").toStdString(), config = dir.filePath("config").toStdString();
    writeText(config / "mimeapps.list",
              "[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
              "x-scheme-handler/sonvella=old.desktop\ntext/html=browser.desktop\n");
    const std::vector<std::string> schemes{"sonvella", "cloudkit-icloud.app.sonvella.sonvella"};
    registerDesktopEntry("/opt/sv dir/SonvellaMac", schemes, data, config);
    registerDesktopEntry("/opt/sv dir/SonvellaMac", schemes, data, config);  // again: no duplicates

    const std::string entry = readText(data / "applications" / kDesktopFileName);
    QVERIFY(entry.find("Exec=\"/opt/sv dir/SonvellaMac\" %u\n") != std::string::npos);
    QVERIFY(entry.find("MimeType=x-scheme-handler/sonvella;x-scheme-handler/cloudkit-icloud.app.sonvella.sonvella;\n") !=
            std::string::npos);

    const std::string mimeapps = readText(config / "mimeapps.list");
    QCOMPARE(QString::fromStdString(mimeapps),
             QString("[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
                     "x-scheme-handler/cloudkit-icloud.app.sonvella.sonvella=%1\n"
                     "x-scheme-handler/sonvella=%1\ntext/html=browser.desktop\n")
                 .arg(kDesktopFileName));
  }

  void loginItemFollowsTheSwitchAndTheDesktopsOwnSetting() {
    QTemporaryDir dir;
    const fs::path entry = fs::path(dir.path().toStdString()) / "autostart" / kDesktopFileName;
    LoginItem item(entry, "/opt/sonvella/bin/SonvellaMac");
    QVERIFY(!item.isEnabled());
    item.setEnabled(false);  // nothing to remove is no failure
    item.setEnabled(true);
    QVERIFY(item.isEnabled());
    QVERIFY(readText(entry).find("Exec=/opt/sonvella/bin/SonvellaMac --minimized\n") != std::string::npos);
    item.setEnabled(false);
    QVERIFY(!item.isEnabled());
    QVERIFY(!fs::exists(entry));

    // Switched off in the desktop's own autostart settings.
    writeText(entry, "[Desktop Entry]\nExec=x\nHidden=true\n");
    QVERIFY(!item.isEnabled());
  }

  void loginItemReportsAFolderItCannotWrite() {
    QTemporaryDir dir;
    const fs::path blocker = fs::path(dir.path().toStdString()) / "autostart";
    writeText(blocker, "a file where the folder belongs");
    LoginItem item(blocker / kDesktopFileName, "/bin/true");
    QVERIFY_THROWS_EXCEPTION(std::filesystem::filesystem_error, item.setEnabled(true));
    QVERIFY(!item.isEnabled());
  }

  void secondLaunchHandsItsLinkToTheFirst() {
    QTemporaryDir dir;
    const QString path = dir.filePath("app.socket");
    SingleInstance first(path);
    QCOMPARE(first.claim(SingleInstance::kShowMessage), SingleInstance::Role::primary);
    QStringList received;
    connect(&first, &SingleInstance::messageReceived, [&](const QString& m) { received << m; });

    // The second launch blocks on its socket, so it runs on another thread while this one serves.
    auto second = QtConcurrent::run([path] {
      SingleInstance other(path);
      return other.claim("sonvella://recording/6f1c7a52-0d5e-4d1b-9a36-2f0f4c8e9b11?t=65");
    });
    QTRY_VERIFY(second.isFinished());
    QCOMPARE(second.result(), SingleInstance::Role::forwarded);
    QTRY_COMPARE(received, QStringList{"sonvella://recording/6f1c7a52-0d5e-4d1b-9a36-2f0f4c8e9b11?t=65"});
  }

  void socketLeftByACrashedRunIsTakenOver() {
    QTemporaryDir dir;
    const QString path = dir.filePath("app.socket");
    // A bound socket file nobody listens on any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.toUtf8().constData(), sizeof address.sun_path - 1);
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    QVERIFY(QFile::exists(path));

    SingleInstance instance(path);
    QCOMPARE(instance.claim(SingleInstance::kShowMessage, 1000), SingleInstance::Role::primary);
  }

  void revealAsksTheFileManagerAndFallsBackToTheFolder() {
    PrivateBus bus;
    if (!bus.start()) QSKIP("dbus-daemon cannot run here");
    QDBusConnection& client = bus.client;
    QDBusConnection& service = bus.service;

    const fs::path item = "/tmp/library/Recordings/6f1c7a52 x";
    QUrl fallback;
    auto opener = [&](const QUrl& url) {
      fallback = url;
      return true;
    };

    QVERIFY(revealInFileManager(item, client, opener));  // nobody on the bus: the folder opens
    QCOMPARE(fallback, QUrl::fromLocalFile("/tmp/library/Recordings"));

    FakeFileManager manager;
    QVERIFY(service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    QVERIFY(service.registerService("org.freedesktop.FileManager1"));
    fallback.clear();
    // The service answers on this thread's event loop, so the blocking call runs elsewhere.
    auto reveal = QtConcurrent::run([&] { return revealInFileManager(item, client, opener); });
    QTRY_VERIFY(reveal.isFinished());
    QVERIFY(reveal.result());
    QCOMPARE(manager.shown, QStringList{"file:///tmp/library/Recordings/6f1c7a52%20x"});
    QVERIFY(fallback.isEmpty());
  }

  // Through the desktop's service when there is one, a kind's next notification in place of its
  // last; the fallback only without a service.
  void notificationsGoToTheServiceOrTheFallback() {
    PrivateBus bus;
    if (!bus.start()) QSKIP("dbus-daemon cannot run here");
    DesktopNotifications notifications("今天的声音", "sonvella", "app.sonvella.SonvellaMac", bus.client);
    int fallbacks = 0;
    notifications.notify("received", "收到 1 段新录音", "晨会", [&] { ++fallbacks; });
    QCOMPARE(fallbacks, 1);

    FakeNotifications service;
    QVERIFY(bus.service.registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots));
    QVERIFY(bus.service.registerService("org.freedesktop.Notifications"));
    QVERIFY(notifications.serviceAvailable());
    notifications.notify("received", "收到 1 段新录音", "晨会", [&] { ++fallbacks; });
    // Sent before the service answered the first: it waits for that answer to replace it.
    notifications.notify("received", "收到 2 段新录音", "午餐、散步", [&] { ++fallbacks; });
    notifications.notify("failed", "1 条录音未能接收", "晨会：文件不完整", [&] { ++fallbacks; });
    QTRY_COMPARE(service.calls.size(), 3);
    auto called = [&](const QString& summary) {
      for (const auto& call : service.calls)
        if (call.summary == summary) return call;
      return FakeNotifications::Call{};
    };
    QCOMPARE(service.calls[0].replaces, 0u);
    QCOMPARE(called("收到 2 段新录音").replaces, 41u);
    QCOMPARE(called("收到 2 段新录音").body, QString("午餐、散步"));
    QCOMPARE(called("1 条录音未能接收").replaces, 0u);
    QCOMPARE(called("1 条录音未能接收").desktopEntry, QString("app.sonvella.SonvellaMac"));
    QCOMPARE(fallbacks, 1);
  }

  // The player on the bus: the name only while a recording is loaded, its title, length and state,
  // and the desktop's play/pause, seek, position and speed requests reaching the player.
  void mprisPlayerAnswersTheDesktopsControls() {
    PrivateBus bus;
    if (!bus.start()) QSKIP("dbus-daemon cannot run here");
    QStringList asked;
    MprisPlayer::Controls controls;
    controls.play = [&] { asked << "play"; };
    controls.pause = [&] { asked << "pause"; };
    controls.togglePlay = [&] { asked << "toggle"; };
    controls.seek = [&](double seconds) { asked << QString("seek %1").arg(seconds); };
    controls.setRate = [&](double rate) { asked << QString("rate %1").arg(rate); };
    MprisPlayer player("sonvella", "今天的声音", "app.sonvella.SonvellaMac", controls, bus.service);
    const QString name = "org.mpris.MediaPlayer2.sonvella";
    QVERIFY(!bus.client.interface()->isServiceRegistered(name).value());

    player.setTrack(MprisPlayer::Track{"6f1c7a52-0d5e-4d1b-9a36-2f0f4c8e9b11", "晨会", 18});
    player.setPlaying(true);
    player.setPosition(3, false);
    player.setRate(1, 1, 2);
    QVERIFY(bus.client.interface()->isServiceRegistered(name).value());
    auto get = [&](const QString& interface, const QString& property) {
      QDBusMessage m = QDBusMessage::createMethodCall(name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Get");
      m << interface << property;
      const QDBusMessage reply = bus.call(m);
      return reply.arguments().isEmpty() ? QVariant() : reply.arguments().first().value<QDBusVariant>().variant();
    };
    const QString playerInterface = "org.mpris.MediaPlayer2.Player";
    QCOMPARE(get("org.mpris.MediaPlayer2", "Identity").toString(), QString("今天的声音"));
    QCOMPARE(get(playerInterface, "PlaybackStatus").toString(), QString("Playing"));
    QCOMPARE(get(playerInterface, "Position").toLongLong(), 3000000LL);
    QCOMPARE(get(playerInterface, "MaximumRate").toDouble(), 2.0);
    const QVariantMap metadata = qdbus_cast<QVariantMap>(get(playerInterface, "Metadata"));
    QCOMPARE(metadata.value("xesam:title").toString(), QString("晨会"));
    QCOMPARE(metadata.value("mpris:length").toLongLong(), 18000000LL);
    const QString track = qdbus_cast<QDBusObjectPath>(metadata.value("mpris:trackid")).path();
    QCOMPARE(track, QString("/app/sonvella/recording/6f1c7a52_0d5e_4d1b_9a36_2f0f4c8e9b11"));

    auto method = [&](const QString& member, const QVariantList& arguments = {}) {
      QDBusMessage m = QDBusMessage::createMethodCall(name, "/org/mpris/MediaPlayer2", playerInterface, member);
      m.setArguments(arguments);
      QCOMPARE(bus.call(m).type(), QDBusMessage::ReplyMessage);
    };
    method("PlayPause");
    method("Pause");
    method("Play");
    method("Seek", {qlonglong(2000000)});
    method("SetPosition", {QVariant::fromValue(QDBusObjectPath(track)), qlonglong(5000000)});
    // Another track's position, and one past the end, are ignored.
    method("SetPosition", {QVariant::fromValue(QDBusObjectPath("/app/sonvella/recording/other")), qlonglong(1000000)});
    method("SetPosition", {QVariant::fromValue(QDBusObjectPath(track)), qlonglong(19000000)});
    QDBusMessage set = QDBusMessage::createMethodCall(name, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties", "Set");
    set << playerInterface << QString("Rate") << QVariant::fromValue(QDBusVariant(1.5));
    QCOMPARE(bus.call(set).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(asked, (QStringList{"toggle", "pause", "play", "seek 5", "seek 5", "rate 1.5"}));

    player.setTrack(std::nullopt);
    QTRY_VERIFY(!bus.client.interface()->isServiceRegistered(name).value());
  }

  // The portal's chooser: what it is asked, and every way it can answer. Only a local file it
  // answered is a choice and only its cancel a cancel; anything else leaves it to the caller's dialog.
  void portalChooserAsksAndAnswers_data() {
    QTest::addColumn<QString>("portal");  // "answers", "refuses", "absent" or "goes away"
    QTest::addColumn<uint>("response");
    QTest::addColumn<QString>("uri");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("file");
    using Outcome = PortalFileChooser::Outcome;
    const QString chosen = "file:///home/u/%E9%9F%B3%E4%B9%90/%E6%99%A8%E4%BC%9A%202026-12-14.m4a";
    QTest::newRow("file chosen") << "answers" << 0u << chosen << int(Outcome::chosen)
                                 << "/home/u/音乐/晨会 2026-12-14.m4a";
    QTest::newRow("cancelled") << "answers" << 1u << "" << int(Outcome::cancelled) << "";
    QTest::newRow("ended by the portal") << "answers" << 2u << "" << int(Outcome::unavailable) << "";
    QTest::newRow("no file in the answer") << "answers" << 0u << "" << int(Outcome::unavailable) << "";
    QTest::newRow("not a local file") << "answers" << 0u << "sftp://nas/a.m4a" << int(Outcome::unavailable) << "";
    QTest::newRow("refused") << "refuses" << 0u << "" << int(Outcome::unavailable) << "";
    QTest::newRow("no portal") << "absent" << 0u << "" << int(Outcome::unavailable) << "";
    QTest::newRow("portal gone while open") << "goes away" << 0u << "" << int(Outcome::unavailable) << "";
  }
  void portalChooserAsksAndAnswers() {
    QFETCH(QString, portal);
    QFETCH(uint, response);
    QFETCH(QString, uri);
    QFETCH(int, outcome);
    QFETCH(QString, file);
    PrivateBus bus;
    if (!bus.start()) QSKIP("dbus-daemon cannot run here");
    FakeFileChooserPortal fake(bus.service);
    if (portal != "absent") QVERIFY(fake.start());
    if (portal == "refuses") fake.refusal = "no chooser";

    PortalFileChooser chooser(bus.client);
    QList<PortalFileChooser::SaveAnswer> answers;
    const PortalFileChooser::SaveRequest request{"x11:3a00007", "导出音频", "晨会 2026-12-14.m4a", "/home/u/音乐",
                                                  "音频", {"*.m4a"}, "保存"};
    QVERIFY(chooser.saveFile(request, [&](const auto& answer) { answers << answer; }));
    QVERIFY(answers.isEmpty());  // never answered from within the call
    if (portal == "answers" || portal == "goes away") {
      QTRY_COMPARE(fake.requests.size(), 1);
      const auto& asked = fake.requests.first();
      QCOMPARE(asked.parentWindow, QString("x11:3a00007"));
      QCOMPARE(asked.title, QString("导出音频"));
      QVERIFY(asked.path.endsWith("/" + asked.options.value("handle_token").toString()));
      QCOMPARE(asked.options.value("current_name").toString(), QString("晨会 2026-12-14.m4a"));
      QCOMPARE(asked.options.value("current_folder").toByteArray(), QByteArray("/home/u/音乐") + QByteArray(1, 0));
      QCOMPARE(asked.options.value("accept_label").toString(), QString("保存"));
      QCOMPARE(asked.options.value("modal").toBool(), true);
      QCOMPARE(FakeFileChooserPortal::filters(asked.options.value("filters")), QStringList{"音频: *.m4a"});
      QCOMPARE(FakeFileChooserPortal::filter(asked.options.value("current_filter").value<QDBusArgument>()),
               QString("音频: *.m4a"));
      QVERIFY(chooser.pending());
      if (portal == "answers") fake.respond(response, uri.isEmpty() ? QStringList() : QStringList{uri});
      else QVERIFY(fake.stop());
    }
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(int(answers.first().outcome), outcome);
    QCOMPARE(answers.first().file, file);
    QVERIFY(!chooser.pending());
  }

  // One chooser at a time; an answer that comes late for an earlier one reaches no later one.
  void portalChooserKeepsAnswersToTheirRequest() {
    PrivateBus bus;
    if (!bus.start()) QSKIP("dbus-daemon cannot run here");
    FakeFileChooserPortal fake(bus.service);
    QVERIFY(fake.start());
    PortalFileChooser chooser(bus.client);
    QList<PortalFileChooser::SaveAnswer> answers;
    auto answered = [&](const auto& answer) { answers << answer; };
    const PortalFileChooser::SaveRequest request{{}, "导出音频", "a.m4a", "/tmp", "音频", {"*.m4a"}, {}};
    QVERIFY(chooser.saveFile(request, answered));
    QVERIFY(!chooser.saveFile(request, answered));
    QTRY_COMPARE(fake.requests.size(), 1);
    fake.respond(0, {"file:///tmp/a.m4a"});
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(answers[0].file, QString("/tmp/a.m4a"));

    QVERIFY(chooser.saveFile(request, answered));
    QTRY_COMPARE(fake.requests.size(), 2);
    QVERIFY(fake.requests[0].path != fake.requests[1].path);
    fake.respond(0, {"file:///tmp/stale.m4a"}, 0);
    fake.respond(1, {}, 1);
    QTRY_COMPARE(answers.size(), 2);
    QCOMPARE(int(answers[1].outcome), int(PortalFileChooser::Outcome::cancelled));
  }

  void fileOnTheClipboardPastesAsAFile() {
    copyFileToClipboard("/tmp/exports/录音 1.m4a");
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data);
    QCOMPARE(data->urls(), QList<QUrl>{QUrl::fromLocalFile("/tmp/exports/录音 1.m4a")});
    QCOMPARE(data->data("x-special/gnome-copied-files"),
             QByteArray("copy\nfile:///tmp/exports/%E5%BD%95%E9%9F%B3%201.m4a"));
    QCOMPARE(data->text(), QString("/tmp/exports/录音 1.m4a"));
  }
};

QTEST_MAIN(DesktopServicesTest)
#include "desktop_services_test.moc"
