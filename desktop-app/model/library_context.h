#pragma once
// What the library window's model gives its parts (receiving, the recording actions, the
// selection): the open library, its list, the player, the executor and the one message.
// LibraryViewModel implements it; everything here belongs to the main thread.
#include <QString>

#include <memory>

#include "desktop-app/model/library_player.h"
#include "desktop-app/model/library_recordings_model.h"
#include "desktop-app/model/work_executor.h"
#include "recording-library/phone_store.h"

namespace sonvella {

class LibraryContext {
 public:
  virtual ~LibraryContext() = default;
  // Null while the library is not open (it cannot be, or another program holds it).
  virtual std::shared_ptr<LocalPhoneStore> openStore() const = 0;
  // The library is not open because another program holds it.
  virtual bool libraryBusy() const = 0;
  virtual const LibraryRecordingsModel& recordingList() const = 0;
  // Null without a player.
  virtual LibraryPlayer* player() = 0;
  virtual WorkExecutor& executor() = 0;
  // The first refresh pass has not ended yet.
  virtual bool loading() const = 0;
  // The window's one-shot alert; empty clears it.
  virtual void setMessage(const QString& message) = 0;
  // Reloads the list; coalesced with a running pass.
  virtual void refresh() = 0;
};

}  // namespace sonvella
