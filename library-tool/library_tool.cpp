/*
 * Turns one command line into one handler call, one JSON result and an exit status. Arguments are
 * first normalised into option pairs; help, sign-in and cloud-check are then answered without a
 * library, while the other commands are looked up in a table that gives their options, their
 * access and their handler. That access decides whether the writer lock is taken before the store
 * is opened and whether the store is writable. Failures travel as exceptions to the outermost
 * function, which alone turns them into a message and a status.
 */
#include "library-tool/library_tool.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>

#include "cloud-archive/user_texts.h"
#include "foundation/cancellation.h"
#include "foundation/standard_output.h"
#include "library-tool/library_commands.h"
#include "recording-library/library_writer_lock.h"
#include "recording-library/phone_store.h"

namespace sonvella {
namespace fs = std::filesystem;

// Kept by hand beside the command table: a command or option changed in one has to be changed in
// the other, since nothing derives this text from the table.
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
    "--verbose (any command): the English detail of a failure on standard error as well\n"
    "exit status: 0 done, 1 failed, 3 sync done but some recordings could not be received (see \"failures\"),\n"
    "  75 another program is writing the library (try again later)";

namespace {

using Handler = nlohmann::json (*)(const LocalPhoneStore&, const OptionPairs&);

// Whether a command writes the library: writers hold the writer lock and open the store
// read-write; an export writes only when its output lies inside the library.
enum class Access { reads, writes, writesIfOutputInside };

// One row of the table: dispatch refuses an option missing from the list before the library is
// touched, and picks lock and store mode from the access.
struct Command {
  const char* name;
  std::vector<std::string> options;  // every option the command takes
  Access access;
  Handler run;
};

// Built on first use and shared afterwards. Commands that work without a store are absent, because
// their handlers do not fit the Handler signature.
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
      {"sync", {"--library", "--cloud", "--verbose"}, Access::writes, library_commands::sync},
      {"download", {"--library", "--id", "--cloud", "--verbose"}, Access::writes, library_commands::download},
      {"release", {"--library", "--id", "--cloud", "--verbose"}, Access::writes, library_commands::release},
  };
  return table;
}

// Carries a finished message for the user, so it is caught by its own handler and printed as it is
// instead of going through userMessage.
class UnknownCommand : public std::exception {
 public:
  explicit UnknownCommand(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// "--verbose" is a flag among the pairs: it is given the value "yes" so the pairs stay pairs.
std::vector<std::string> withFlagValues(const std::vector<std::string>& arguments) {
  std::vector<std::string> pairs;
  // Starts at 2, past the program and the command. For example, "--verbose --library L" becomes
  // "--verbose yes --library L". An option at the very end without a value is pushed alone,
  // leaving an odd count for OptionPairs::parse to judge.
  for (std::size_t i = 2; i < arguments.size(); ++i) {
    pairs.push_back(arguments[i]);
    if (arguments[i] == kVerboseFlag) {
      pairs.push_back("yes");
    } else if (i + 1 < arguments.size()) {
      pairs.push_back(arguments[++i]);
    }
  }
  return pairs;
}

int dispatch(const std::vector<std::string>& arguments) {
  // A run without arguments is the same as help.
  std::string name = arguments.size() > 1 ? arguments[1] : "help";
  std::vector<std::string> pairs = withFlagValues(arguments);
  OptionPairs options = OptionPairs::parse(pairs);
  if (name == "help") {
    if (!pairs.empty()) throw OptionError(pairs.front());
    writeStdout(std::string(kLibraryUsageText) + "\n");
    return 0;
  }
  // Answered before --library is required, as neither touches a library. --report belongs to
  // cloud-check alone, so sign-in refuses it.
  if (name == "sign-in" || name == "cloud-check") {
    for (const auto& given : options.names())
      if (given != "--cloud" && given != kVerboseFlag && (given != "--report" || name != "cloud-check"))
        throw OptionError(given);
    printJson(name == "sign-in" ? library_commands::signIn(options) : library_commands::cloudCheck(options));
    return 0;
  }
  const auto& table = commandTable();
  auto command = std::find_if(table.begin(), table.end(), [&](const Command& c) { return name == c.name; });
  if (command == table.end()) throw UnknownCommand("未知命令：" + name + "（运行 help 查看用法）");
  // A misspelt option is an error, not silently ignored.
  for (const auto& given : options.names()) {
    if (given == kVerboseFlag) continue;  // every command takes it
    if (std::find(command->options.begin(), command->options.end(), given) == command->options.end())
      throw OptionError(given);
  }
  fs::path root = options.required("--library");

  // With --library /lib, an export to /lib/a.m4a counts as a write and one to /tmp/a.m4a does not.
  // The order of the tests matters: --output is demanded only from a command whose access depends
  // on it.
  bool writes = command->access == Access::writes ||
                (command->access == Access::writesIfOutputInside &&
                 library_commands::isInsideLibrary(options.required("--output"), root));
  // Declared before the store so that it is destroyed after it: the lock spans opening the store,
  // running the handler and printing. Readers leave it empty and so can run while another program
  // writes.
  std::optional<LibraryWriterLock> writer;
  if (writes) writer.emplace(root);
  LocalPhoneStore store(root, writes ? StoreAccess::readWrite : StoreAccess::readOnly);
  nlohmann::json result = command->run(store, options);
  printJson(result);
  // A sync that could not take in every cloud recording says so in its status too.
  const auto failures = result.find("failures");
  // The result is already printed by now, so a partial sync delivers its JSON and also a distinct
  // status. A missing or empty "failures" gives 0.
  return failures != result.end() && !failures->empty() ? kExitSomeNotReceived : 0;
}

}  // namespace

// The flag is looked for in the raw arguments, before any parsing, so it is known even when
// dispatch throws while reading the options. The size test keeps begin() + 2 from passing the end
// of a shorter vector.
int runLibraryTool(const std::vector<std::string>& arguments) {
  const bool verbose = arguments.size() > 2 && std::find(arguments.begin() + 2, arguments.end(), kVerboseFlag) != arguments.end();
  try {
    return dispatch(arguments);
  } catch (const LibraryBusyError& error) {
    writeStderrLine(error.what());
    return kExitLibraryBusy;
  } catch (const OptionError& error) {
    writeStderrLine("参数不正确：" + error.name());
  } catch (const TaskCancellation&) {
    writeStderrLine("操作已取消");
  } catch (const UnknownCommand& error) {
    writeStderrLine(error.what());
  } catch (const std::exception& error) {
    // The Chinese text names the cause; for a file, the file as well. The system's English
    // wording is for --verbose only.
    UserMessage message = userMessage(error);
    if (const auto* file = dynamic_cast<const fs::filesystem_error*>(&error); file && !file->path1().empty())
      message.text += "：" + file->path1().string();
    writeStderrLine(message.text);
    if (verbose) writeStderrLine(message.detail);
  }
  // Shared end of the handlers above except the busy library, which returns its own status so that
  // a script can tell "try again later" from a real failure. Handlers are tried in order, so the
  // std::exception one has to stay last.
  return kExitFailed;
}

}  // namespace sonvella
