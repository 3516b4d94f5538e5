#pragma once
// What the command-line tools print: JSON for agents and scripts on standard output, in one write.
#include <nlohmann/json.hpp>

#include <string_view>

namespace sonvella {

// Pretty, sorted keys, "/" unescaped, one trailing newline, one write to stdout.
void printJson(const nlohmann::json& value);
void writeStdout(std::string_view bytes);
// One line on standard error; failures to write are ignored.
void writeStderrLine(std::string_view text);

}  // namespace sonvella
