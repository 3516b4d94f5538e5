#include "desktop-app/ui/desktop_shell.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>
#include <QTranslator>

#include <filesystem>

#include "desktop-app/ui/window_placement.h"
#include "platform/desktop/file_clipboard.h"
#include "platform/desktop/file_manager.h"

namespace sonvella {

DesktopShell::DesktopShell(desktop::LoginItem loginItem, Hooks hooks, QDBusConnection bus, QObject* parent)
    : QObject(parent),
      loginItem_(std::move(loginItem)),
      hooks_(std::move(hooks)),
      chooser_(new desktop::PortalFileChooser(std::move(bus), this)),
      loginEnabled_(loginItem_.isEnabled()) {}

void DesktopShell::setLoginEnabled(bool enabled) {
  try {
    loginItem_.setEnabled(enabled);
  } catch (const std::exception&) {
    if (hooks_.showMessage) hooks_.showMessage(QStringLiteral("请在系统设置中允许登录项"));
  }
  if (enabled == loginEnabled_) return;
  loginEnabled_ = enabled;
  emit loginEnabledChanged();
}

void DesktopShell::setSignInAvailable(bool available) {
  if (available == signInAvailable_) return;
  signInAvailable_ = available;
  emit signInAvailableChanged();
}

QString DesktopShell::recordFolder(const QString& id) const { return hooks_.recordFolder ? hooks_.recordFolder(id) : QString(); }

void DesktopShell::reveal(const QString& path) const {
  if (!path.isEmpty()) desktop::revealInFileManager(path.toStdString());
}

void DesktopShell::shareFile(const QVariant& file) const {
  const QUrl url = file.canConvert<QUrl>() ? file.toUrl() : QUrl::fromUserInput(file.toString());
  const QString path = url.isLocalFile() ? url.toLocalFile() : file.toString();
  if (path.isEmpty()) return;
  desktop::copyFileToClipboard(path.toStdString());
  desktop::revealInFileManager(path.toStdString());
}

void DesktopShell::openHelp() const { QDesktopServices::openUrl(QUrl(kHelpURL)); }
void DesktopShell::openPrivacy() const { QDesktopServices::openUrl(QUrl(kPrivacyURL)); }

AgentSetupModel* DesktopShell::createSetupModel(const QStringList& ids) const {
  return hooks_.createSetupModel ? hooks_.createSetupModel(ids) : nullptr;
}

void DesktopShell::signIn() const {
  if (hooks_.signIn) hooks_.signIn();
}

QString DesktopShell::defaultExportFolder() {
  for (auto location : {QStandardPaths::MusicLocation, QStandardPaths::DownloadLocation}) {
    const QString folder = QStandardPaths::writableLocation(location);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) return folder;
  }
  return QDir::homePath();
}

void DesktopShell::chooseExportFile(const QString& id, const QString& suggestedName) {
  const QString folder = defaultExportFolder();
  const desktop::PortalFileChooser::SaveRequest request{
      desktop::PortalFileChooser::windowHandle(QGuiApplication::focusWindow()),
      QStringLiteral("导出音频"),
      suggestedName,
      folder,
      QStringLiteral("音频"),
      {QStringLiteral("*.m4a")},
      QStringLiteral("保存")};
  chooser_->saveFile(request, [this, id, suggested = QDir(folder).filePath(suggestedName)](const auto& answer) {
    using Outcome = desktop::PortalFileChooser::Outcome;
    if (answer.outcome == Outcome::unavailable) return openQtFileDialog(id, suggested);
    if (answer.outcome != Outcome::chosen || !hooks_.exportTo) return;
    // The portal adds no type to a bare name as Qt's dialog does; the name the user confirmed
    // stays as it is where adding one would land on another file.
    QString file = answer.file;
    if (QFileInfo(file).suffix().isEmpty() && !QFileInfo::exists(file + QStringLiteral(".m4a")))
      file += QStringLiteral(".m4a");
    hooks_.exportTo(id, file);
  });
}

void DesktopShell::openQtFileDialog(const QString& id, const QString& suggestedFile) {
  auto* dialog = new QFileDialog(nullptr, QStringLiteral("导出音频"), suggestedFile, QStringLiteral("音频 (*.m4a)"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setDefaultSuffix(QStringLiteral("m4a"));
  // Qt's own dialog (no desktop chooser) carries English labels unless told otherwise.
  dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("位置"));
  dialog->setLabelText(QFileDialog::FileName, QStringLiteral("文件名"));
  dialog->setLabelText(QFileDialog::FileType, QStringLiteral("类型"));
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("保存"));
  dialog->setLabelText(QFileDialog::Reject, QStringLiteral("取消"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::fileSelected, this, [this, id](const QString& file) {
    if (!file.isEmpty() && hooks_.exportTo) hooks_.exportTo(id, file);
  });
  dialog->open();
}

void DesktopShell::fitWindow(QWindow* window, QWindow* over) const {
  if (window) fitOnScreen(*window, over);
}

bool DesktopShell::installQtTranslations() {
  // Installed once for the process; the application object keeps a pointer to it.
  static QTranslator* translator = nullptr;
  if (translator) return true;
  auto* loaded = new QTranslator(QCoreApplication::instance());
  // Every text of the app is Chinese, whatever the locale: Qt's texts follow them.
  const QLocale chinese(QLocale::Chinese, QLocale::China);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  if (!loaded->load(chinese, QStringLiteral("qt"), QStringLiteral("_"), folder) &&
      !loaded->load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"), folder)) {
    delete loaded;
    return false;
  }
  QCoreApplication::installTranslator(loaded);
  translator = loaded;
  return true;
}

bool DesktopShell::platformReduceMotion() {
  const QByteArray forced = qgetenv("SONVELLA_REDUCE_MOTION");
  if (!forced.isEmpty()) return forced == "1" || forced == "true";
  const QString gsettings = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
  if (gsettings.isEmpty()) return false;
  QProcess query;
  query.start(gsettings, {QStringLiteral("get"), QStringLiteral("org.gnome.desktop.interface"),
                          QStringLiteral("enable-animations")});
  if (!query.waitForFinished(1000)) {
    query.kill();
    query.waitForFinished();
    return false;
  }
  return query.readAllStandardOutput().trimmed() == "false";
}

}  // namespace sonvella
