#include <QQmlEngine>
#include <QtQuickTest>

#include "desktop-app/ui/views.h"

// Stand-ins registered under the models' names, so the views' typed properties take the QML stubs
// built on them (StubLibrary.qml and the others), which declare what the views read and call.
class LibraryViewModelStandIn : public QObject {
  Q_OBJECT
};
class LibraryReceivingStandIn : public QObject {
  Q_OBJECT
};
class RecordingActionsStandIn : public QObject {
  Q_OBJECT
};
class RecordingSelectionStandIn : public QObject {
  Q_OBJECT
};
class RecordingPlaybackStandIn : public QObject {
  Q_OBJECT
};
class AgentSetupModelStandIn : public QObject {
  Q_OBJECT
};
class LibraryTranscriptsStandIn : public QObject {
  Q_OBJECT
};

// Runs every tst_*.qml beside this file against the views in ../qml.
class ViewsSetup : public QObject {
  Q_OBJECT
 public slots:
  void qmlEngineAvailable(QQmlEngine*) {
    sonvella::registerViewTypes();
    const char* uri = "Sonvella.Desktop";
    qmlRegisterType<LibraryViewModelStandIn>(uri, 1, 0, "LibraryViewModel");
    qmlRegisterType<LibraryReceivingStandIn>(uri, 1, 0, "LibraryReceiving");
    qmlRegisterType<RecordingActionsStandIn>(uri, 1, 0, "RecordingActions");
    qmlRegisterType<RecordingSelectionStandIn>(uri, 1, 0, "RecordingSelection");
    qmlRegisterType<RecordingPlaybackStandIn>(uri, 1, 0, "RecordingPlayback");
    qmlRegisterType<AgentSetupModelStandIn>(uri, 1, 0, "AgentSetupModel");
    qmlRegisterType<LibraryTranscriptsStandIn>(uri, 1, 0, "LibraryTranscripts");
  }
};

QUICK_TEST_MAIN_WITH_SETUP(library_views, ViewsSetup)
#include "library_views_test.moc"
