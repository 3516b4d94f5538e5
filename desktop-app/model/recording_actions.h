#pragma once
// What the detail view does to one recording: export it, release this computer's copy after a
// confirmed cloud backup, download a released one again. One copy operation (release or download)
// and one export at a time; a newer export's generation drops late results of an older one.
// Belongs to the main thread; the work runs on the library's executor.
#include <QObject>
#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <stop_token>
#include <string>

#include "desktop-app/model/library_context.h"
#include "desktop-app/model/library_receiving.h"

namespace sonvella {

class RecordingActions : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString copyOperationID READ copyOperationID NOTIFY copyOperationIDChanged)
  Q_PROPERTY(QString exportingID READ exportingID NOTIFY exportingIDChanged)
  Q_PROPERTY(double exportProgress READ exportProgress NOTIFY exportProgressChanged)
  Q_PROPERTY(QUrl exportURL READ exportURL NOTIFY exportURLChanged)  // empty: none
  Q_PROPERTY(QString exportedID READ exportedID NOTIFY exportedIDChanged)

 public:
  // `library` and `receiving` must outlive the object.
  RecordingActions(LibraryContext& library, LibraryReceiving& receiving, QObject* parent = nullptr);

  QString copyOperationID() const { return copyOperationID_; }
  QString exportingID() const { return exportingID_; }
  double exportProgress() const { return exportProgress_; }
  QUrl exportURL() const { return exportURL_; }
  QString exportedID() const { return exportedID_; }
  // Asks running copies and exports to end; the library then waits for its executor.
  void stopWork();

 public slots:
  void releaseLocalCopy(const QString& id);
  void downloadLocalCopy(const QString& id);
  // Exports into the recording's own "exports" folder, a cache that release may delete, then
  // copies the file to `destination` (a local path or file URL) when one is given: that copy is
  // the user's, outside the library, and is never touched again.
  void exportRecording(const QString& id, const QString& destination = QString());

 signals:
  void copyOperationIDChanged();
  void exportingIDChanged();
  void exportProgressChanged();
  void exportURLChanged();
  void exportedIDChanged();

 private:
  // Marks `id` busy, awaits a sync pass, then runs `work` with the archive off the main thread;
  // `done` gets its error on the main thread before the mark is cleared.
  void copyOperation(const QString& id, const char* needsCloud,
                     std::function<void(RecordingArchive&, const std::string&, std::stop_token)> work,
                     std::function<void(std::exception_ptr)> done);
  // Shows a failed operation's message; a cancellation ends silently.
  void showFailure(std::exception_ptr error);
  void setCopyOperationID(const QString& value);
  void setExportingID(const QString& value);
  void setExportProgress(double value);
  void setExportURL(const QUrl& value);
  void setExportedID(const QString& value);

  LibraryContext& library_;
  LibraryReceiving& receiving_;
  std::stop_source copyStop_;
  std::stop_source exportStop_;
  std::string exportGeneration_;

  QString copyOperationID_;
  QString exportingID_;
  double exportProgress_ = 0;
  QUrl exportURL_;
  QString exportedID_;
};

}  // namespace sonvella
