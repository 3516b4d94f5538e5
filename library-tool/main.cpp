/*
 * Sets the user's locale, then returns runLibraryTool's status as the program's own.
 */
#include <clocale>
#include <string>
#include <vector>

#include "library-tool/library_tool.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  return sonvella::runLibraryTool(std::vector<std::string>(argv, argv + argc));
}
