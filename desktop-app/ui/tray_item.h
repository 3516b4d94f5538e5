#pragma once
// The tray item: the cloud status line (short; the window has the whole text), "暂停播放" or
// "继续播放" while a recording is under way, "打开录音库", "立即同步", and "退出". Where the desktop
// has no tray there is nothing to show and closing the window ends the app instead.
#include <QAction>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>

namespace sonvella {

class TrayItem : public QObject {
  Q_OBJECT

 public:
  struct Actions {
    std::function<void()> openLibrary;
    std::function<void()> syncNow;
    std::function<void()> quit;
    std::function<void()> togglePlay;
  };

  explicit TrayItem(Actions actions, QObject* parent = nullptr);

  // Shows the icon when the desktop has a tray; false when it has none.
  bool show();
  // True while a tray shows the icon.
  bool visible() const;
  void setStatus(const QString& status);
  // The play item: hidden unless `shown`; "暂停播放" while playing, "继续播放" otherwise.
  void setPlayback(bool shown, bool playing);
  // What plays or is paused ("正在播放：晨会"), on a line of the menu and in the tooltip; empty: nothing.
  void setNowPlaying(const QString& title, bool playing);
  // One notification as the tray icon's balloon.
  void notify(const QString& title, const QString& text);

  QMenu& menu() { return menu_; }

 private:
  Actions actions_;
  QMenu menu_;
  QAction* status_ = nullptr;
  QAction* play_ = nullptr;
  QAction* nowPlaying_ = nullptr;
  QSystemTrayIcon icon_;
};

}  // namespace sonvella
