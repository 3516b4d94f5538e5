#include <QtTest>

#include "desktop-app/ui/window_placement.h"

using sonvella::placeWindow;

Q_DECLARE_METATYPE(std::optional<QRect>)

// The frame, not only the client area, lands in the free area: a 1024x600 screen with a 28-pixel
// panel at the top, a 2560x1600 one at 2x (1280x800 in Qt's units), and sizes remembered from a
// larger screen.
class WindowPlacementTest : public QObject {
  Q_OBJECT

 private slots:
  void placesTheFrameInTheFreeArea_data() {
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QSize>("preferred");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<std::optional<QRect>>("remembered");
    QTest::addColumn<QRect>("expected");
    QTest::addColumn<QSize>("expectedMinimum");
    const QRect small(0, 28, 1024, 572);
    QTest::newRow("small screen with a panel") << small << QSize(1120, 760) << QSize(760, 700) << std::optional<QRect>()
                                               << QRect(4, 60, 1016, 536) << QSize(760, 536);
    QTest::newRow("fits: centred") << QRect(0, 0, 1280, 800) << QSize(1120, 760) << QSize(760, 560)
                                   << std::optional<QRect>() << QRect(80, 34, 1120, 760) << QSize(760, 560);
    QTest::newRow("remembered from a larger screen") << small << QSize(1120, 760) << QSize(760, 560)
                                                     << std::optional(QRect(300, 200, 1600, 1000))
                                                     << QRect(4, 60, 1016, 536) << QSize(760, 536);
    QTest::newRow("remembered half off the screen") << QRect(0, 0, 1280, 800) << QSize(1120, 760) << QSize(760, 560)
                                                    << std::optional(QRect(900, -40, 800, 600))
                                                    << QRect(476, 32, 800, 600) << QSize(760, 560);
    QTest::newRow("remembered and fitting") << QRect(0, 0, 1920, 1080) << QSize(1120, 760) << QSize(760, 560)
                                            << std::optional(QRect(100, 120, 900, 700))
                                            << QRect(100, 120, 900, 700) << QSize(760, 560);
    QTest::newRow("second screen to the right") << QRect(1920, 0, 1280, 800) << QSize(640, 640) << QSize(420, 320)
                                                << std::optional<QRect>() << QRect(2240, 94, 640, 640) << QSize(420, 320);
  }
  void placesTheFrameInTheFreeArea() {
    QFETCH(QRect, available);
    QFETCH(QSize, preferred);
    QFETCH(QSize, minimum);
    QFETCH(std::optional<QRect>, remembered);
    QFETCH(QRect, expected);
    QFETCH(QSize, expectedMinimum);
    const QMargins frame(4, 32, 4, 4);
    const auto placement = placeWindow(available, frame, preferred, minimum, remembered);
    QCOMPARE(placement.geometry, expected);
    QCOMPARE(placement.minimum, expectedMinimum);
    QVERIFY2(available.contains(placement.geometry.marginsAdded(frame)), "the frame lies in the free area");
  }
};

QTEST_MAIN(WindowPlacementTest)
#include "window_placement_test.moc"
