/*
 * Adopts the environment's locale, then passes every argument, program name included, to
 * runCommandLine.
 */
#include <clocale>
#include <string>
#include <vector>

#include "agent-tool/command_line.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  std::vector<std::string> arguments(argv, argv + argc);
  return sonvella::runCommandLine(arguments);
}
