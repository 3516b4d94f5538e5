#pragma once
// The one error agents see: a stable machine code and a fixed Chinese message.
#include <exception>
#include <string>

namespace sonvella {

class BridgeError : public std::exception {
 public:
  enum class Case {
    invalidArgument,
    unsupported,
    notAuthorized,
    unsafePath,
    missingRecording,
    incompleteRecording,
    invalidAudio,
    missingJob,
    modelNotReady,
    modelIntegrity,
    canceled,
  };

  explicit BridgeError(Case c, std::string text = {});
  static BridgeError invalidArgument(std::string detail) { return BridgeError(Case::invalidArgument, std::move(detail)); }
  static BridgeError unsupported(std::string message) { return BridgeError(Case::unsupported, std::move(message)); }

  Case errorCase() const { return case_; }
  // The detail of invalidArgument or the message of unsupported; empty otherwise.
  const std::string& text() const { return text_; }
  const char* code() const noexcept;
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Case case_;
  std::string text_;
  std::string message_;
};

// Detail of invalidArgument for a paging cursor that does not decode as one of ours.
inline constexpr const char* kUnreadableCursor = "无法识别的分页游标，请去掉 cursor 从第一页读取";

// Message for a command that this build does not provide yet.
inline constexpr const char* kNotYetAvailable = "此功能尚未提供。";

}  // namespace sonvella
