#include "foundation/option_pairs.h"

namespace sonvella {

OptionPairs OptionPairs::parse(const std::vector<std::string>& pairs) {
  OptionPairs options;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    const std::string& name = pairs[i];
    if (name.rfind("--", 0) != 0 || i + 1 >= pairs.size() || options.values_.count(name)) throw OptionError(name);
    options.values_.emplace(name, pairs[i + 1]);
  }
  return options;
}

std::string OptionPairs::required(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || it->second.empty()) throw OptionError(std::string(name));
  return it->second;
}

std::optional<std::string> OptionPairs::optional(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> OptionPairs::names() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : values_) out.push_back(name);
  return out;
}

}  // namespace sonvella
