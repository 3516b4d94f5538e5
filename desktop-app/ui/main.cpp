// SonvellaMac: the library window and tray item.
//   SonvellaMac [LINK] [--cloud LOCATION] [--library FOLDER] [--settings FILE] [--no-tray]
//               [--instance-socket PATH] [--minimized]
//   SonvellaMac --register-desktop-entry
//   SonvellaMac --help
// A launch while the app runs hands its link (or "show") to the running app and exits before it
// opens the library.
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "desktop-app/ui/sonvella_mac_app.h"
#include "foundation/files.h"
#include "platform/cloud/cloudkit_web_services_database.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/single_instance.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The link schemes the app opens: its own and the iCloud sign-in callback (schemes are
// case-insensitive; the desktop's handler table keeps them in lower case).
std::vector<std::string> linkSchemes() {
  std::string callback = "cloudkit-" + sonvella::cloud::CloudKitWebServicesConfiguration::fromBuildSettings().containerID;
  std::transform(callback.begin(), callback.end(), callback.begin(), [](unsigned char c) { return std::tolower(c); });
  return {"sonvella", callback};
}

int fail(const QString& text) {
  QTextStream(stderr) << text << "\n";
  return 1;
}

constexpr const char* kUsage =
    "用法：SonvellaMac [链接] [选项]\n"
    "打开“今天的声音”录音库窗口；应用已在运行时，把链接或“显示窗口”交给它后退出。\n"
    "\n"
    "参数：\n"
    "  链接                        要打开的 sonvella:// 录音链接\n"
    "\n"
    "选项：\n"
    "  --cloud <位置>              从本地云端数据库文件或 https:// 服务器接收录音\n"
    "  --library <文件夹>          录音库所在的文件夹\n"
    "  --settings <文件>           设置文件\n"
    "  --instance-socket <路径>    单实例通信套接字\n"
    "  --no-tray                   不显示托盘图标；关闭窗口即退出\n"
    "  --minimized                 启动时只显示托盘图标，不打开窗口（登录时启动用）\n"
    "  --register-desktop-entry    把本程序登记为其链接的处理程序后退出\n"
    "  -h, --help                  显示本帮助\n";

// Qt ends the process with an abort when it cannot reach a display; a person reads this instead,
// without Qt's own lines before it. Messages of a start that works are passed on afterwards.
QtMessageHandler previousHandler = nullptr;
QList<std::pair<QtMsgType, QString>>* startupLog = nullptr;
void startupMessages(QtMsgType type, const QMessageLogContext&, const QString& text) {
  if (type == QtFatalMsg) {
    std::fputs("无法打开窗口：没有可用的显示器。请在图形桌面中启动“今天的声音”。\n", stderr);
    std::_Exit(1);
  }
  if (startupLog) startupLog->append({type, text});
}

// The whole run: the application object, the shell and everything they own are gone when it returns.
int run(int argc, char* argv[]) {
  // Help and registering need no display: install scripts run the latter without one.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--register-desktop-entry") continue;
    try {
      sonvella::desktop::registerDesktopEntry(sonvella::files::currentExecutable(), linkSchemes(),
                                              sonvella::desktop::xdgDataHome(), sonvella::desktop::xdgConfigHome());
      // The entry's icon, so menus and the link prompt show ours.
      QFile icon(QStringLiteral(":/art/sonvella.svg"));
      if (icon.open(QIODevice::ReadOnly)) {
        const auto folder = sonvella::desktop::xdgDataHome() / "icons/hicolor/scalable/apps";
        sonvella::files::createDirectories(folder, 0755);
        sonvella::files::writeFileAtomically(folder / "sonvella.svg", icon.readAll().toStdString(), 0644);
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "%s\n", error.what());
      return 1;
    }
    return 0;
  }

  QApplication::setApplicationName(QStringLiteral("SonvellaMac"));
  QApplication::setApplicationDisplayName(QStringLiteral("今天的声音"));
  QApplication::setDesktopFileName(QString::fromLatin1(sonvella::desktop::kDesktopFileName).chopped(8));
  QList<std::pair<QtMsgType, QString>> log;
  startupLog = &log;
  previousHandler = qInstallMessageHandler(startupMessages);
  QApplication app(argc, argv);
  qInstallMessageHandler(previousHandler);
  startupLog = nullptr;
  for (const auto& [type, text] : log) {
    if (previousHandler) previousHandler(type, QMessageLogContext(), text);
  }

  QCommandLineParser parser;
  QCommandLineOption cloudOption(QStringLiteral("cloud"), QString(), QStringLiteral("LOCATION"));
  QCommandLineOption libraryOption(QStringLiteral("library"), QString(), QStringLiteral("FOLDER"));
  QCommandLineOption settingsOption(QStringLiteral("settings"), QString(), QStringLiteral("FILE"));
  QCommandLineOption socketOption(QStringLiteral("instance-socket"), QString(), QStringLiteral("PATH"));
  QCommandLineOption noTrayOption(QStringLiteral("no-tray"), QString());
  QCommandLineOption registerOption(QStringLiteral("register-desktop-entry"), QString());
  QCommandLineOption minimizedOption(QStringLiteral("minimized"), QString());
  parser.addOptions({cloudOption, libraryOption, settingsOption, socketOption, noTrayOption, registerOption, minimizedOption});
  if (!parser.parse(app.arguments())) {
    const QStringList unknown = parser.unknownOptionNames();
    return fail((unknown.isEmpty() ? QStringLiteral("参数不正确") : QStringLiteral("不认识的选项：") + unknown.join(QStringLiteral("、")))
                + QStringLiteral("。用 --help 查看用法。"));
  }

  // Before anything else: a running app takes the link and this launch ends.
  const QStringList links = parser.positionalArguments();
  const QString message = links.isEmpty() ? QString::fromLatin1(sonvella::desktop::SingleInstance::kShowMessage) : links.first();
  std::unique_ptr<sonvella::desktop::SingleInstance> instance;
  try {
    const QString socket = parser.isSet(socketOption) ? parser.value(socketOption)
                                                      : sonvella::desktop::SingleInstance::defaultSocketPath();
    instance = std::make_unique<sonvella::desktop::SingleInstance>(socket);
    switch (instance->claim(message)) {
      case sonvella::desktop::SingleInstance::Role::forwarded:
        return 0;
      case sonvella::desktop::SingleInstance::Role::unreachable:
        return fail(QStringLiteral("今天的声音已在运行，但没有响应"));
      case sonvella::desktop::SingleInstance::Role::primary:
        break;
    }
  } catch (const std::exception& error) {
    return fail(QString::fromUtf8(error.what()));
  }

  sonvella::SonvellaMacOptions options;
  if (parser.isSet(libraryOption)) options.libraryRoot = parser.value(libraryOption).toStdString();
  if (parser.isSet(cloudOption)) options.cloud = parser.value(cloudOption).toStdString();
  if (parser.isSet(settingsOption)) options.settingsFile = parser.value(settingsOption);
  options.tray = !parser.isSet(noTrayOption);
  options.minimized = parser.isSet(minimizedOption);

  sonvella::SonvellaMacApp shell(std::move(options));
  QObject::connect(instance.get(), &sonvella::desktop::SingleInstance::messageReceived, &shell,
                   &sonvella::SonvellaMacApp::handleMessage);
  if (!shell.start()) return fail(QStringLiteral("无法打开窗口"));
  // Assistive technology announces the application by this name. The windows' class, which the
  // desktop matches to the launcher, was taken from the first name when the first window opened;
  // files and settings carry fixed names of their own.
  QApplication::setApplicationName(QStringLiteral("今天的声音"));
  // A link given to the first launch; one that arrives before the first refresh waits in the model.
  if (!links.isEmpty()) shell.handleMessage(links.first());
  return app.exec();
}

}  // namespace

int main(int argc, char* argv[]) {
  const int status = run(argc, argv);
  // Our own objects went in order above: the player and its sound output before the models, those
  // before the application object. What remains are Qt's process-wide statics, and one of them is
  // Qt 6.4's PulseAudio engine, which disconnects its context without holding its mainloop's lock
  // while the mainloop's thread still runs; racing that thread it aborts in PulseAudio
  // ("io_events_please_scan == 0") now and then. The server sees the socket close just the same.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}
