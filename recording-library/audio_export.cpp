#include "recording-library/audio_export.h"

#include "foundation/cancellation.h"

namespace sonvella {

const char* LocalAudioError::what() const noexcept {
  switch (case_) {
    case Case::invalidAudio:
      return "无法读取录音，原文件已保留";
    case Case::exportFailed:
      return "导出尚未完成，请重试";
  }
  return "导出尚未完成，请重试";
}

void checkStillPresent(const LocalPhoneStore& store, std::string_view id, const std::stop_token& stop) {
  throwIfStopped(stop);
  if (store.isDeleted(id)) throw TaskCancellation();
}

void exportAudio(const LocalManifest&, const std::filesystem::path&, const std::vector<LocalTimeRange>&,
                 const std::filesystem::path&, const std::function<void(double)>&, const LocalPhoneStore&,
                 std::string_view, std::stop_token) {
  throw LocalAudioError(LocalAudioError::Case::exportFailed);
}

}  // namespace sonvella
