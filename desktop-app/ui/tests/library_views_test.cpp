#include <QMetaMethod>
#include <QMetaProperty>
#include <QQmlEngine>
#include <QSet>
#include <QtQuickTest>

#include "desktop-app/model/agent_setup_model.h"
#include "desktop-app/model/library_view_model.h"
#include "desktop-app/model/recording_playback.h"
#include "desktop-app/model/speech_model_preparation.h"
#include "desktop-app/ui/desktop_shell.h"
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
class SpeechModelPreparationStandIn : public QObject {
  Q_OBJECT
};
class LibraryTranscriptsStandIn : public QObject {
  Q_OBJECT
};
class DesktopShellStandIn : public QObject {
  Q_OBJECT
};

// Holds the stubs to the real classes: every property and method a stub declares on its stand-in
// must exist on the real class (a method with as many parameters), so renaming one in a model
// fails the view tests instead of passing against a stub that still has the old name. The stubs'
// own record of calls is theirs.
class StandInCheck : public QObject {
  Q_OBJECT
 public:
  // "Class.name" for each declaration of `stub`, and of the stubs its properties hold, that the
  // real class lacks.
  Q_INVOKABLE QStringList missing(QObject* stub) const {
    QStringList found;
    QSet<QObject*> seen;
    check(stub, found, seen);
    return found;
  }

 private:
  static const QMetaObject* realClassOf(const QMetaObject* standIn) {
    static const QHash<QByteArray, const QMetaObject*> real{
        {"LibraryViewModelStandIn", &sonvella::LibraryViewModel::staticMetaObject},
        {"LibraryReceivingStandIn", &sonvella::LibraryReceiving::staticMetaObject},
        {"RecordingActionsStandIn", &sonvella::RecordingActions::staticMetaObject},
        {"RecordingSelectionStandIn", &sonvella::RecordingSelection::staticMetaObject},
        {"RecordingPlaybackStandIn", &sonvella::RecordingPlayback::staticMetaObject},
        {"AgentSetupModelStandIn", &sonvella::AgentSetupModel::staticMetaObject},
        {"SpeechModelPreparationStandIn", &sonvella::SpeechModelPreparation::staticMetaObject},
        {"LibraryTranscriptsStandIn", &sonvella::LibraryTranscripts::staticMetaObject},
        {"DesktopShellStandIn", &sonvella::DesktopShell::staticMetaObject},
    };
    return real.value(standIn->className());
  }

  static bool hasMethod(const QMetaObject* real, const QMetaMethod& method) {
    for (int i = 0; i < real->methodCount(); ++i) {
      const QMetaMethod candidate = real->method(i);
      if (candidate.name() == method.name() && candidate.parameterCount() == method.parameterCount()) return true;
    }
    return false;
  }

  void check(QObject* object, QStringList& found, QSet<QObject*>& seen) const {
    if (!object || seen.contains(object)) return;
    seen.insert(object);
    const QMetaObject* standIn = object->metaObject();
    while (standIn && !realClassOf(standIn)) standIn = standIn->superClass();
    if (!standIn) return;  // not a stand-in (a ListModel of rows, a component)
    const QMetaObject* real = realClassOf(standIn);
    const QMetaObject* stub = object->metaObject();
    const QSet<QByteArray> ownRecord{"calls", "record", "setupComponent"};
    const QString realName = QString::fromLatin1(real->className()).section(QStringLiteral("::"), -1);

    QSet<QByteArray> changeSignals;
    for (int i = standIn->propertyCount(); i < stub->propertyCount(); ++i) {
      const QMetaProperty property = stub->property(i);
      changeSignals.insert(QByteArray(property.name()) + "Changed");
      if (ownRecord.contains(property.name())) continue;
      if (real->indexOfProperty(property.name()) < 0) found << realName + "." + property.name();
      check(property.read(object).value<QObject*>(), found, seen);
    }
    for (int i = standIn->methodCount(); i < stub->methodCount(); ++i) {
      const QMetaMethod method = stub->method(i);
      if (ownRecord.contains(method.name())) continue;
      if (method.methodType() == QMetaMethod::Signal && changeSignals.contains(method.name())) continue;
      if (!hasMethod(real, method))
        found << QStringLiteral("%1.%2/%3").arg(realName, QString::fromLatin1(method.name())).arg(method.parameterCount());
    }
  }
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
    qmlRegisterType<SpeechModelPreparationStandIn>(uri, 1, 0, "SpeechModelPreparation");
    qmlRegisterType<LibraryTranscriptsStandIn>(uri, 1, 0, "LibraryTranscripts");
    qmlRegisterType<DesktopShellStandIn>(uri, 1, 0, "DesktopShell");
    qmlRegisterSingletonInstance(uri, 1, 0, "StandInCheck", &check_);
  }

 private:
  StandInCheck check_;
};

QUICK_TEST_MAIN_WITH_SETUP(library_views, ViewsSetup)
#include "library_views_test.moc"
