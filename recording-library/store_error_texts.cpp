/*
 * Maps the stored case to a fixed Chinese string literal, so what() allocates nothing and its
 * pointer stays valid after the exception is gone.
 */
#include "recording-library/store_error_texts.h"

namespace sonvella {

const char* LocalStoreError::what() const noexcept {
  switch (case_) {
    case Case::unknownRecording: return "找不到这条录音";
    case Case::notCompleteLocally: return "这条录音在本机还不完整，无法执行此操作";
    case Case::badRanges: return "导出范围不正确：请给出录音时长以内、起点早于终点的秒数";
    case Case::missingOutputFolder: return "导出的目标文件夹不存在";
    case Case::destinationInsideLibrary: return "不能导出到录音库内部，录音库的文件已保留";
    case Case::destinationNotRegularFile: return "导出目标已存在且不是普通文件，已保留原样";
    case Case::sourceInsideLibrary: return "这个文件已在录音库中，不能再作为接收来源";
    case Case::recordingTooLarge: return "这条录音超出录音库能保存的大小，未接收";
  }
  // Reached only when case_ holds a value outside the enumerators.
  return "找不到这条录音";
}

}  // namespace sonvella
