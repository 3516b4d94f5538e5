#include "desktop-app/ui/model_types.h"

#include <QtQml/qqml.h>

#include "desktop-app/model/agent_setup_model.h"
#include "desktop-app/model/library_view_model.h"
#include "desktop-app/model/recording_playback.h"
#include "desktop-app/ui/desktop_shell.h"

namespace sonvella {

void registerModelTypes() {
  const char* uri = "Sonvella.Desktop";
  const QString reason = QStringLiteral("made by the app");
  qmlRegisterUncreatableType<LibraryViewModel>(uri, 1, 0, "LibraryViewModel", reason);
  qmlRegisterUncreatableType<LibraryReceiving>(uri, 1, 0, "LibraryReceiving", reason);
  qmlRegisterUncreatableType<RecordingActions>(uri, 1, 0, "RecordingActions", reason);
  qmlRegisterUncreatableType<RecordingSelection>(uri, 1, 0, "RecordingSelection", reason);
  qmlRegisterUncreatableType<LibraryRecordingsModel>(uri, 1, 0, "LibraryRecordingsModel", reason);
  qmlRegisterUncreatableType<LibraryTranscripts>(uri, 1, 0, "LibraryTranscripts", reason);
  qmlRegisterUncreatableType<RecordingPlayback>(uri, 1, 0, "RecordingPlayback", reason);
  qmlRegisterUncreatableType<AgentSetupModel>(uri, 1, 0, "AgentSetupModel", reason);
  qmlRegisterUncreatableType<SpeechModelPreparation>(uri, 1, 0, "SpeechModelPreparation", reason);
  qmlRegisterUncreatableType<DesktopShell>(uri, 1, 0, "DesktopShell", reason);
}

}  // namespace sonvella
