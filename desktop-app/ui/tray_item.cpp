#include "desktop-app/ui/tray_item.h"

#include <QIcon>

namespace sonvella {

TrayItem::TrayItem(Actions actions, QObject* parent) : QObject(parent), actions_(std::move(actions)) {
  status_ = menu_.addAction(QString());
  status_->setEnabled(false);  // a line of text, not a command
  nowPlaying_ = menu_.addAction(QString());
  nowPlaying_->setEnabled(false);
  nowPlaying_->setVisible(false);
  play_ = menu_.addAction(QString());
  play_->setVisible(false);
  connect(play_, &QAction::triggered, this, [this] {
    if (actions_.togglePlay) actions_.togglePlay();
  });
  connect(menu_.addAction(QStringLiteral("打开录音库")), &QAction::triggered, this, [this] {
    if (actions_.openLibrary) actions_.openLibrary();
  });
  connect(menu_.addAction(QStringLiteral("立即同步")), &QAction::triggered, this, [this] {
    if (actions_.syncNow) actions_.syncNow();
  });
  menu_.addSeparator();
  connect(menu_.addAction(QStringLiteral("退出")), &QAction::triggered, this, [this] {
    if (actions_.quit) actions_.quit();
  });

  icon_.setIcon(QIcon::fromTheme(QStringLiteral("sonvella"), QIcon(QStringLiteral(":/art/tray.svg"))));
  icon_.setToolTip(QStringLiteral("今天的声音"));
  icon_.setContextMenu(&menu_);
  // A plain click opens the library as well; the menu stays on the context click.
  connect(&icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::Trigger && actions_.openLibrary) actions_.openLibrary();
  });
}

bool TrayItem::show() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
  icon_.show();
  return true;
}

bool TrayItem::visible() const { return icon_.isVisible() && QSystemTrayIcon::isSystemTrayAvailable(); }

void TrayItem::setStatus(const QString& status) { status_->setText(status); }

void TrayItem::setPlayback(bool shown, bool playing) {
  play_->setVisible(shown);
  play_->setText(playing ? QStringLiteral("暂停播放") : QStringLiteral("继续播放"));
}

void TrayItem::setNowPlaying(const QString& title, bool playing) {
  const QString line = title.isEmpty() ? QString() : (playing ? QStringLiteral("正在播放：") : QStringLiteral("已暂停：")) + title;
  nowPlaying_->setText(line);
  nowPlaying_->setVisible(!line.isEmpty());
  icon_.setToolTip(line.isEmpty() ? QStringLiteral("今天的声音") : QStringLiteral("今天的声音\n") + line);
}

void TrayItem::notify(const QString& title, const QString& text) {
  icon_.showMessage(title, text, QSystemTrayIcon::Information);
}

}  // namespace sonvella
