#pragma once
// The texts a person sees for a recording: its title and its status line.
#include <string>

#include "recording-library/phone_store.h"
#include "recording-library/recording_summary.h"

namespace sonvella {

// Custom title, recovery text, the start time in the user's locale and zone (ICU medium date,
// short time), or the receiving text.
std::string displayTitle(const LocalPhoneRecording& record);
std::string statusLine(const LocalPhoneRecording& record);
// The same texts from a summary of the entry.
std::string displayTitle(const LocalRecordingSummary& summary);
std::string statusLine(const LocalRecordingSummary& summary);

}  // namespace sonvella
