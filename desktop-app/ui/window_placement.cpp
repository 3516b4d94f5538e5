#include "desktop-app/ui/window_placement.h"

#include <QEvent>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace sonvella {

WindowPlacement placeWindow(const QRect& available, const QMargins& frame, QSize preferred, QSize minimum,
                            std::optional<QRect> remembered) {
  const QSize room(std::max(1, available.width() - frame.left() - frame.right()),
                   std::max(1, available.height() - frame.top() - frame.bottom()));
  const QSize bounded = minimum.boundedTo(room);
  const QSize size = (remembered ? remembered->size() : preferred).boundedTo(room).expandedTo(bounded);
  const QRect client(QPoint(), size);
  const QSize outer = client.marginsAdded(frame).size();
  QPoint origin;  // the frame's top-left
  if (remembered) {
    origin = remembered->topLeft() - QPoint(frame.left(), frame.top());
  } else {
    origin = available.topLeft() + QPoint((available.width() - outer.width()) / 2, (available.height() - outer.height()) / 2);
  }
  origin.setX(std::clamp(origin.x(), available.left(), std::max(available.left(), available.right() + 1 - outer.width())));
  origin.setY(std::clamp(origin.y(), available.top(), std::max(available.top(), available.bottom() + 1 - outer.height())));
  return {QRect(origin + QPoint(frame.left(), frame.top()), size), bounded};
}

QMargins expectedFrame(const QWindow& window) {
  const QMargins reported = window.frameMargins();
  if (!reported.isNull()) return reported;
  if (window.flags().testFlag(Qt::FramelessWindowHint)) return {};
  return {4, 32, 4, 4};
}

namespace {

void place(QWindow& window, const QWindow* over, std::optional<QRect> remembered, QSize preferred, QSize minimum) {
  QScreen* screen = over ? over->screen() : window.screen();
  if (!screen) return;
  QRect available = screen->availableGeometry();
  const QMargins frame = expectedFrame(over && window.frameMargins().isNull() ? *over : window);
  if (over && !remembered) {
    // Centred over the other window, then kept inside the free area.
    const QRect target(QPoint(), preferred);
    remembered = QRect(over->geometry().center() - target.center(), preferred);
  }
  const WindowPlacement placement = placeWindow(available, frame, preferred, minimum, remembered);
  window.setMinimumSize(placement.minimum);
  window.setGeometry(placement.geometry);
}

// Waits for the window manager's frame and places the window once more with it.
class FrameWatch final : public QObject {
 public:
  FrameWatch(QWindow& window, const QWindow* over, QSize preferred, QSize minimum)
      : QObject(&window), window_(&window), over_(const_cast<QWindow*>(over)), preferred_(preferred), minimum_(minimum) {
    window.installEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    const auto type = event->type();
    if (type != QEvent::Move && type != QEvent::Resize && type != QEvent::Expose) return false;
    if (!window_ || window_->frameMargins().isNull()) return false;
    const QRect available = window_->screen() ? window_->screen()->availableGeometry() : QRect();
    const QRect current = window_->geometry();
    if (!available.isEmpty() && !available.contains(window_->frameGeometry()))
      place(*window_, over_, current, preferred_, minimum_);
    deleteLater();
    window_->removeEventFilter(this);
    return false;
  }

 private:
  QPointer<QWindow> window_;
  QPointer<QWindow> over_;
  QSize preferred_;
  QSize minimum_;
};

}  // namespace

void fitOnScreen(QWindow& window, const QWindow* over, std::optional<QRect> remembered) {
  const QSize preferred = window.size();
  const QSize minimum = window.minimumSize();
  place(window, over, remembered, preferred, minimum);
  if (window.frameMargins().isNull()) new FrameWatch(window, over, preferred, minimum);
}

}  // namespace sonvella
