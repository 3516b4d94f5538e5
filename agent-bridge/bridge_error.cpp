#include "agent-bridge/bridge_error.h"

namespace sonvella {
namespace {

const char* fixedMessage(BridgeError::Case c) {
  using C = BridgeError::Case;
  switch (c) {
    case C::invalidArgument: return "参数不正确：";
    case C::unsupported: return "";
    case C::notAuthorized: return "尚未授权读取这些录音，请在电脑配套应用中连接并选择录音。";
    case C::unsafePath: return "文件路径不安全，已停止读取。";
    case C::missingRecording: return "未找到录音，可能尚未同步或已经删除。";
    case C::incompleteRecording: return "录音尚未完整同步，请稍后重试。";
    case C::invalidAudio: return "录音校验失败，请在电脑配套应用中重新同步。";
    case C::missingJob: return "未找到这项转写任务。";
    case C::modelNotReady: return "本机转写模型尚未准备好，请先在电脑配套应用中准备模型。";
    case C::modelIntegrity: return "本机模型未通过完整性检查，请重新下载。";
    case C::canceled: return "任务已取消，原录音保持不变。";
  }
  return "";
}

}  // namespace

BridgeError::BridgeError(Case c, std::string text) : case_(c), text_(std::move(text)) {
  message_ = fixedMessage(c);
  if (c == Case::invalidArgument || c == Case::unsupported) message_ += text_;
  else text_.clear();
}

const char* BridgeError::code() const noexcept {
  using C = BridgeError::Case;
  switch (case_) {
    case C::invalidArgument: return "invalid_argument";
    case C::unsupported: return "unsupported";
    case C::notAuthorized: return "not_authorized";
    case C::unsafePath: return "unsafe_path";
    case C::missingRecording: return "recording_not_found";
    case C::incompleteRecording: return "recording_incomplete";
    case C::invalidAudio: return "audio_integrity_failed";
    case C::missingJob: return "job_not_found";
    case C::modelNotReady: return "model_not_ready";
    case C::modelIntegrity: return "model_integrity_failed";
    case C::canceled: return "canceled";
  }
  return "";
}

}  // namespace sonvella
