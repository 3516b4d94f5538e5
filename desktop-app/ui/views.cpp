#include "desktop-app/ui/views.h"

#include <QtQml/qqml.h>

#include "desktop-app/model/recording_search_model.h"

namespace sonvella {

void registerViewTypes() {
  qmlRegisterType<RecordingSearchModel>("Sonvella.Desktop", 1, 0, "RecordingSearchModel");
}

QUrl libraryWindowURL() { return QUrl(QStringLiteral("qrc:/qml/LibraryWindow.qml")); }

}  // namespace sonvella
