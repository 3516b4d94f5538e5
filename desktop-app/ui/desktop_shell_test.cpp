#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <fstream>

#include "desktop-app/ui/desktop_shell.h"
#include "platform/desktop/desktop_entry.h"

// The open-at-login switch: a refusal shows the message and the switch keeps the user's choice.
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
