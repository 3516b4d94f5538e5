#include "library-tool/library_tool.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>

#include "foundation/cancellation.h"
#include "foundation/standard_output.h"
#include "library-tool/library_commands.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/phone_store.h"

namespace sonvella {
namespace fs = std::filesystem;

const char* const kLibraryUsageText =
    "sonvella-library — the recording library's command line\n"
    "accept-manifest --library DIR --manifest FILE\n"
    "receive-segment --library DIR --id UUID --segment JSON_FILE --file PATH [--repair-token UUID]\n"
    "confirm --library DIR --id UUID\n"
    "verify --library DIR --id UUID\n"
    "export-audio --library DIR --id UUID --output FILE.m4a [--ranges START:END,START:END]\n"
    "  seconds from the start of the recording; the whole recording by default\n"
    "list --library DIR\n"
    "sync --library DIR [--cloud LOCATION]      receive what the phone uploaded\n"
    "download --library DIR --id UUID [--cloud LOCATION]      bring back a released recording\n"
    "release --library DIR --id UUID [--cloud LOCATION]      free the local audio once the cloud copy is proven\n"
    "sign-in [--cloud https://ADDRESS]      sign in to iCloud; paste the browser's final address or the token\n"
    "cloud-check [--cloud https://ADDRESS] [--report FILE]      check the iCloud connection end to end\n"
    "  LOCATION: an embedded cloud database file or an https:// server; without --cloud, the user's iCloud\n"
    "help\n"
    "exit status: 0 done, 1 failed, 75 another program is writing the library (try again later)";

namespace {

using Handler = nlohmann::json (*)(const LocalPhoneStore&, const OptionPairs&);

// Whether a command writes the library: writers hold the writer lock and open the store
// read-write; an export writes only when its output lies inside the library.
enum class Access { reads, writes, writesIfOutputInside };

struct Command {
  const char* name;
  std::vector<std::string> options;  // every option the command takes
  Access access;
  Handler run;
};

const std::vector<Command>& commandTable() {
  static const std::vector<Command> table = {
      {"accept-manifest", {"--library", "--manifest"}, Access::writes, library_commands::acceptManifest},
      {"receive-segment", {"--library", "--id", "--segment", "--file", "--repair-token"}, Access::writes,
       library_commands::receiveSegment},
      {"confirm", {"--library", "--id"}, Access::writes, library_commands::confirm},
      {"verify", {"--library", "--id"}, Access::writes, library_commands::verify},
      {"export-audio", {"--library", "--id", "--output", "--ranges"}, Access::writesIfOutputInside,
       library_commands::exportAudio},
      {"list", {"--library"}, Access::reads, library_commands::list},
      {"sync", {"--library", "--cloud"}, Access::writes, library_commands::sync},
      {"download", {"--library", "--id", "--cloud"}, Access::writes, library_commands::download},
      {"release", {"--library", "--id", "--cloud"}, Access::writes, library_commands::release},
  };
  return table;
}

class UnknownCommand : public std::exception {
 public:
  explicit UnknownCommand(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

void dispatch(const std::vector<std::string>& arguments) {
  std::string name = arguments.size() > 1 ? arguments[1] : "help";
  std::vector<std::string> pairs;
  if (arguments.size() > 2) pairs.assign(arguments.begin() + 2, arguments.end());
  OptionPairs options = OptionPairs::parse(pairs);
  if (name == "help") {
    if (!pairs.empty()) throw OptionError(pairs.front());
    writeStdout(std::string(kLibraryUsageText) + "\n");
    return;
  }
  if (name == "sign-in" || name == "cloud-check") {
    for (const auto& given : options.names())
      if (given != "--cloud" && (given != "--report" || name != "cloud-check")) throw OptionError(given);
    printJson(name == "sign-in" ? library_commands::signIn(options) : library_commands::cloudCheck(options));
    return;
  }
  const auto& table = commandTable();
  auto command = std::find_if(table.begin(), table.end(), [&](const Command& c) { return name == c.name; });
  if (command == table.end()) throw UnknownCommand("未知命令：" + name + "（运行 help 查看用法）");
  // A misspelt option is an error, not silently ignored.
  for (const auto& given : options.names()) {
    if (std::find(command->options.begin(), command->options.end(), given) == command->options.end())
      throw OptionError(given);
  }
  fs::path root = options.required("--library");

  bool writes = command->access == Access::writes ||
                (command->access == Access::writesIfOutputInside &&
                 library_commands::isInsideLibrary(options.required("--output"), root));
  std::optional<LibraryWriterLock> writer;
  if (writes) writer.emplace(root);
  LocalPhoneStore store(root, writes ? StoreAccess::readWrite : StoreAccess::readOnly);
  nlohmann::json result = command->run(store, options);
  printJson(result);
}

}  // namespace

int runLibraryTool(const std::vector<std::string>& arguments) {
  try {
    dispatch(arguments);
    return 0;
  } catch (const LibraryBusyError& error) {
    writeStderrLine(error.what());
    return kExitLibraryBusy;
  } catch (const OptionError& error) {
    writeStderrLine("参数不正确：" + error.name());
  } catch (const TaskCancellation&) {
    writeStderrLine("操作已取消");
  } catch (const fs::filesystem_error& error) {
    std::string path = error.path1().empty() ? std::string() : error.path1().string() + "：";
    writeStderrLine("文件操作失败：" + path + error.code().message());
  } catch (const std::exception& error) {
    writeStderrLine(error.what());
  }
  return kExitFailed;
}

}  // namespace sonvella
