#pragma once
// Command-line options as "--name value" pairs: no flags, no positional arguments, each name at
// most once. Shared by the command-line tools, which turn OptionError into their own messages.
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sonvella {

// A bad option; `name()` is the offending argument or option name.
class OptionError : public std::exception {
 public:
  explicit OptionError(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  const char* what() const noexcept override { return name_.c_str(); }

 private:
  std::string name_;
};

class OptionPairs {
 public:
  // A name without "--", a name without a value, or a name given twice is an OptionError.
  static OptionPairs parse(const std::vector<std::string>& pairs);

  // Present and non-empty, else OptionError with the name.
  std::string required(std::string_view name) const;
  std::optional<std::string> optional(std::string_view name) const;
  // Every given name, in ascending order.
  std::vector<std::string> names() const;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace sonvella
