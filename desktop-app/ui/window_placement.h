#pragma once
// Where a window goes on a screen: its frame (title bar and borders included) inside the screen's
// free area, at the size it asks for or the one remembered for that screen, never larger than the
// free area allows and never smaller than its minimum unless the free area is smaller still.
#include <QMargins>
#include <QRect>
#include <QSize>

#include <optional>

class QWindow;

namespace sonvella {

struct WindowPlacement {
  QRect geometry;  // the client area, as QWindow::setGeometry takes it
  QSize minimum;   // the window's minimum, bounded by the free area
};

// `frame` is the window manager's decoration around the client area; `remembered` a client
// geometry from an earlier run on this screen, kept where it still fits.
WindowPlacement placeWindow(const QRect& available, const QMargins& frame, QSize preferred, QSize minimum,
                            std::optional<QRect> remembered = std::nullopt);

// The decoration before the window manager has reported it: a title bar and thin borders.
QMargins expectedFrame(const QWindow& window);

// Moves and sizes `window` (at its own size, centred over `over` when given) so that its frame
// lies in the free area of its screen; again once the window manager reports the real frame.
void fitOnScreen(QWindow& window, const QWindow* over = nullptr, std::optional<QRect> remembered = std::nullopt);

}  // namespace sonvella
