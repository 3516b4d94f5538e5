#pragma once
// Transcription over the real library: the coordinator of a service, reading recordings through
// the service's queries.
#include <memory>

#include "agent-bridge/service.h"
#include "offline-transcription/transcription_coordinator.h"

namespace sonvella {

// The recordings of the service's library as jobs see them.
std::shared_ptr<const TranscriptionRecordings> libraryRecordings(const BridgeService& service);

// A coordinator over the service and its library; `service` must outlive it.
std::shared_ptr<BridgeTranscriptionCoordinator> makeTranscriptionCoordinator(const BridgeService& service);

}  // namespace sonvella
