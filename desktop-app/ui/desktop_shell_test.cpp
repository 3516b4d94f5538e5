#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <fstream>

#include "desktop-app/ui/desktop_shell.h"
#include "platform/desktop/desktop_entry.h"
#include "tests/support/fake_file_chooser_portal.h"
#include "tests/support/private_session_bus.h"

namespace {

QFileDialog* openFileDialog() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) return dialog;
  return nullptr;
}

}  // namespace

// The open-at-login switch: a refusal shows the message and the switch keeps the user's choice.
// The export chooser: the portal's answer or Qt's dialog.
class DesktopShellTest : public QObject {
  Q_OBJECT

 private slots:
  void refusedLoginItemKeepsTheSwitch() {
    QTemporaryDir dir;
    const std::filesystem::path blocker = dir.filePath("autostart").toStdString();
    std::ofstream(blocker) << "a file where the folder belongs";
    QStringList messages;
    sonvella::DesktopShell::Hooks hooks;
    hooks.showMessage = [&](const QString& text) { messages << text; };
    sonvella::DesktopShell shell(
        sonvella::desktop::LoginItem(blocker / sonvella::desktop::kDesktopFileName, "/opt/sonvella/bin/SonvellaMac"),
        std::move(hooks));
    QVERIFY(!shell.loginEnabled());
    QSignalSpy changed(&shell, &sonvella::DesktopShell::loginEnabledChanged);

    shell.setLoginEnabled(true);
    QCOMPARE(messages, QStringList{"请在系统设置中允许登录项"});
    QVERIFY(shell.loginEnabled());
    QCOMPARE(changed.count(), 1);
  }

  void acceptedLoginItemFollowsTheSwitch() {
    QTemporaryDir dir;
    const std::filesystem::path entry = std::filesystem::path(dir.path().toStdString()) / "autostart" / "x.desktop";
    QStringList messages;
    sonvella::DesktopShell::Hooks hooks;
    hooks.showMessage = [&](const QString& text) { messages << text; };
    sonvella::DesktopShell shell(sonvella::desktop::LoginItem(entry, "/bin/true"), std::move(hooks));
    shell.setLoginEnabled(true);
    QVERIFY(std::filesystem::exists(entry));
    shell.setLoginEnabled(false);
    QVERIFY(!std::filesystem::exists(entry));
    QVERIFY(messages.isEmpty());
  }

  // Through the portal the export goes where it answered (an ".m4a" added to a bare name that is
  // free) and a cancel exports nothing; without a portal Qt's dialog asks instead.
  void exportGoesWhereTheChooserAnswered_data() {
    QTest::addColumn<QString>("answer");  // the portal's choice, "cancel", or "no portal"
    QTest::addColumn<QString>("taken");   // a file already there
    QTest::addColumn<QString>("exported");
    QTest::newRow("chosen") << "晨会 2026-12-14.m4a" << "" << "晨会 2026-12-14.m4a";
    QTest::newRow("bare name") << "晨会" << "" << "晨会.m4a";
    QTest::newRow("bare name, typed name taken") << "晨会" << "晨会.m4a" << "晨会";
    QTest::newRow("cancelled") << "cancel" << "" << "";
    QTest::newRow("no portal") << "no portal" << "" << "from the dialog.m4a";
  }
  void exportGoesWhereTheChooserAnswered() {
    QFETCH(QString, answer);
    QFETCH(QString, taken);
    QFETCH(QString, exported);
    PrivateBus bus;
    if (!bus.start()) QSKIP("dbus-daemon cannot run here");
    FakeFileChooserPortal portal(bus.service);
    if (answer != "no portal") QVERIFY(portal.start());
    QTemporaryDir dir;
    if (!taken.isEmpty()) std::ofstream(QDir(dir.path()).filePath(taken).toStdString()) << "the user's";

    QStringList exports;
    sonvella::DesktopShell::Hooks hooks;
    hooks.exportTo = [&](const QString& id, const QString& file) { exports << id + " " + file; };
    sonvella::DesktopShell shell(sonvella::desktop::LoginItem(dir.filePath("x.desktop").toStdString(), "/bin/true"),
                                 std::move(hooks), bus.client);
    shell.chooseExportFile("a1", "晨会 2026-12-14.m4a");
    const QStringList expected = exported.isEmpty() ? QStringList() : QStringList{"a1 " + dir.filePath(exported)};
    if (answer == "no portal") {
      QTRY_VERIFY(openFileDialog());
      QFileDialog* dialog = openFileDialog();
      QCOMPARE(dialog->windowTitle(), QString("导出音频"));
      QCOMPARE(dialog->selectedFiles(),
               QStringList{QDir(sonvella::DesktopShell::defaultExportFolder()).filePath("晨会 2026-12-14.m4a")});
      // The user goes elsewhere and types a name.
      dialog->setDirectory(dir.path());
      auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
      QVERIFY(name);
      name->setText("from the dialog");
      QVERIFY(QMetaObject::invokeMethod(dialog, "accept"));
      QCOMPARE(exports, expected);
      return;
    }
    QTRY_COMPARE(portal.requests.size(), 1);
    QCOMPARE(portal.requests[0].options.value("current_name").toString(), QString("晨会 2026-12-14.m4a"));
    if (answer == "cancel") portal.respond(1);
    else portal.respond(0, {QUrl::fromLocalFile(dir.filePath(answer)).toString()});
    // Presses while the portal's chooser is open are ignored; once it answered the next one asks again.
    QTRY_VERIFY((shell.chooseExportFile("a1", "晨会 2026-12-14.m4a"), portal.requests.size() == 2));
    QCOMPARE(exports, expected);
    QVERIFY(!openFileDialog());
  }

  // Qt's file dialog, the one used without a desktop chooser, labels its places and columns in Chinese.
  void qtsOwnTextsAreChinese() {
    if (!sonvella::DesktopShell::installQtTranslations()) {
      if (qgetenv("CI") == "true") QFAIL("Qt's translations are not installed (qt6-translations-l10n)");
      QSKIP("cannot run here: Qt's translations are not installed (qt6-translations-l10n)");
    }
    const std::pair<const char*, const char*> texts[] = {{"QFileDialog", "Back"},
                                                         {"QFileSystemModel", "Computer"},
                                                         {"QFileSystemModel", "Name"},
                                                         {"QFileSystemModel", "Size"},
                                                         {"QFileSystemModel", "Date Modified"}};
    for (const auto& [context, text] : texts) {
      const QString translated = QCoreApplication::translate(context, text);
      QVERIFY2(std::any_of(translated.begin(), translated.end(), [](QChar c) { return c.unicode() >= 0x4e00; }), text);
    }
  }
};

QTEST_MAIN(DesktopShellTest)
#include "desktop_shell_test.moc"
