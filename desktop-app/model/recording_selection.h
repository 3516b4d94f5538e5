#pragma once
// The recording the window shows: one selected id, shared by the list, the detail and recording
// links. Whenever the selected entry's state changes (another recording, repaired audio, a copy
// operation starting or ending, its audio arriving or being released) the player follows: a
// complete recording is loaded paused at its remembered position, an incomplete one stops the
// player. Selecting never starts sound; only a link plays. Belongs to the main thread.
#include <QObject>
#include <QString>

#include <limits>
#include <optional>

#include "desktop-app/model/library_context.h"
#include "desktop-app/model/recording_actions.h"

namespace sonvella {

class RecordingSelection : public QObject {
  Q_OBJECT
  // Empty: nothing selected.
  Q_PROPERTY(QString selectedID READ selectedID WRITE select NOTIFY selectedIDChanged)

 public:
  // `library` and `actions` must outlive the object.
  RecordingSelection(LibraryContext& library, RecordingActions& actions, QObject* parent = nullptr);

  QString selectedID() const { return selectedID_; }
  // The library's first refresh has ended: a link that waited for it opens now.
  void openPendingLink();

 public slots:
  void select(const QString& id);
  // The link as text: its scheme and host must match in letter case, which QUrl would fold.
  void openLink(const QString& link);
  // Loads the recording and, once it is the loaded one, selects it and plays it. `start` in
  // seconds; NaN plays from the remembered position.
  void playRecording(const QString& id, double start = std::numeric_limits<double>::quiet_NaN());

 signals:
  void selectedIDChanged();

 private:
  // Who the player task is for and what it depends on; empty when the selection is not listed.
  QString taskKey() const;
  // Runs the player task when its key changed.
  void followSelection();
  void runTask(const QString& id);

  LibraryContext& library_;
  RecordingActions& actions_;
  QString selectedID_;
  QString taskKey_;
  // The recording a link is loading; the player task leaves that load alone.
  QString linkLoadID_;
  // A link that arrived before the first refresh ended; a later one replaces it.
  std::optional<QString> pendingLink_;
};

}  // namespace sonvella
