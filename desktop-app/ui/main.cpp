// SonvellaMac: the library window and tray item.
//   SonvellaMac [LINK] [--cloud LOCATION] [--library FOLDER] [--settings FILE] [--no-tray]
//               [--instance-socket PATH] [--minimized]
//   SonvellaMac --register-desktop-entry
// A launch while the app runs hands its link (or "show") to the running app and exits before it
// opens the library.
#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QTextStream>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include "desktop-app/ui/sonvella_mac_app.h"
#include "foundation/files.h"
#include "platform/cloud/cloudkit_web_services_database.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/single_instance.h"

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

}  // namespace

int main(int argc, char* argv[]) {
  // Registering needs no display: install scripts run it without one.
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
  QApplication app(argc, argv);

  QCommandLineParser parser;
  parser.addHelpOption();
  parser.addPositionalArgument(QStringLiteral("link"), QStringLiteral("a sonvella:// link to open"));
  QCommandLineOption cloudOption(QStringLiteral("cloud"), QStringLiteral("an embedded cloud database file or an https:// server"),
                                 QStringLiteral("LOCATION"));
  QCommandLineOption libraryOption(QStringLiteral("library"), QStringLiteral("the library folder"), QStringLiteral("FOLDER"));
  QCommandLineOption settingsOption(QStringLiteral("settings"), QStringLiteral("the settings file"), QStringLiteral("FILE"));
  QCommandLineOption socketOption(QStringLiteral("instance-socket"), QStringLiteral("the single-instance socket"),
                                  QStringLiteral("PATH"));
  QCommandLineOption noTrayOption(QStringLiteral("no-tray"), QStringLiteral("no tray item; closing the window quits"));
  QCommandLineOption registerOption(QStringLiteral("register-desktop-entry"),
                                    QStringLiteral("register this executable as the handler of its links and exit"));
  QCommandLineOption minimizedOption(QStringLiteral("minimized"), QStringLiteral("start in the tray, the window hidden"));
  parser.addOptions({cloudOption, libraryOption, settingsOption, socketOption, noTrayOption, registerOption, minimizedOption});
  parser.process(app);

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
  // A link given to the first launch; one that arrives before the first refresh waits in the model.
  if (!links.isEmpty()) shell.handleMessage(links.first());
  return app.exec();
}
