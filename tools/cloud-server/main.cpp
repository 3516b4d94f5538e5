// sonvella-cloud-server: serves the CloudKit Web Services subset over a local cloud database file.
// Prints its address ("https://127.0.0.1:<port>") as the first line on standard output once it
// accepts connections; stops on SIGINT or SIGTERM.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "foundation/files.h"
#include "foundation/process.h"
#include "platform/cloud/cloudkit_web_services_database.h"
#include "platform/cloud/local_cloud_database.h"
#include "tools/cloud-server/cloud_web_server.h"

namespace {

// Shared by usage(), which writes it to standard error after the problem, and by --help, which
// writes it to standard output. The option names here are matched by hand in main's chain of
// comparisons, so a new option has to be added in both places.
const char* const kUsage =
    "usage: sonvella-cloud-server --database FILE --certificate FILE --key FILE [--api-token-file FILE]\n"
    "         [--sign-in-secret-file FILE]\n"
    "         [--port N] [--host ADDRESS] [--container ID] [--threads N] [--keep-alive SECONDS]\n"
    "         [--sign-in-callback URL] [--fail-503 N] [--fail-429 N] [--fail-421 N] [--fail-401 N]\n"
    "         [--retry-after SECONDS] [--rotate-tokens] [--reject-stale-tokens] [--cut-bodies N] [--stall N]\n"
    "         [--stall-seconds SECONDS] [--zone-exists-error CODE] [--subscription-exists-error CODE]\n"
    "         [--callback-session] [--callback-token-name ckWebAuthToken|ckSession] [--callback-in-fragment]\n"
    "         [--users-endpoint private|public-caller|public-current] [--users-refusal CODE] [--web-access-off]\n"
    "         [--retry-after-header] [--no-retry-after-in-body] [--asset-redirects N] [--asset-redirect-scheme http|https]\n"
    "         [--lookup-limit N] [--refuse-sync-tokens N] [--refuse-sync-token-error CODE] [--cycling-feed]\n"
    "         [--page-delay SECONDS]\n"
    "POST /control also takes {\"deleteZone\": NAME}: the zone and its records are deleted at once.\n"
    "Secrets never go on the command line (every local user can read it): the API token comes from\n"
    "SONVELLA_CLOUD_SERVER_API_TOKEN or --api-token-file, the sign-in secret from\n"
    "SONVELLA_CLOUD_SERVER_SIGN_IN_SECRET or --sign-in-secret-file; such a file must be a regular file of\n"
    "yours that only you can read (0600). /signin hands out a token only to a request carrying\n"
    "&secret=SECRET, and to none without a secret. Switches can be changed while\n"
    "running with POST /control?ckAPIToken=… and a JSON object of the switches.\n";

// Ends the process with status 2, which keeps command line mistakes apart from status 1 for
// failures while starting or serving. Because it never returns, callers need no return or else
// after it, and a lambda with a result may end in this call.
[[noreturn]] void usage(const std::string& problem) {
  std::cerr << "sonvella-cloud-server: " << problem << "\n" << kUsage;
  std::exit(2);
}

// A secret kept in a file: a regular file (not a link) owned by this user and closed to group and
// others, its one line without the line end.
std::string secretFromFile(const std::string& option, const std::filesystem::path& file) {
  // Declared outside the try so that the trimming and checks below can work on it after the
  // descriptor is closed.
  std::string text;
  try {
    std::uintmax_t size = 0;
    sonvella::files::UniqueFd fd = sonvella::files::openRegularFile(file, &size);
    // Owner and mode are taken from the open descriptor, not from the path, so they describe the
    // very file that is read next, even if the path is replaced in between.
    const struct stat info = sonvella::files::statOf(fd.get(), file);
    // The mask 077 covers all the group and other bits: 0600 & 077 is 0 and passes, while 0640 &
    // 077 leaves 040 and is refused. The owner is compared with the effective user, not the real
    // one.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
      usage(option + ": " + file.string() + " must be yours and readable by you alone (chmod 600)");
    text = sonvella::files::readBounded(fd.get(), file, 4096);
  } catch (const std::system_error& error) {
    // Only system errors become a usage message here. Any other exception would leave this
    // function, and main parses its options outside its own try block.
    usage(option + ": cannot read " + file.string() + " (" + error.what() + ")");
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Line ends at the end are already gone, so a newline found here means a second line: "abc\r\n"
  // yields "abc", while "abc\ndef\n" is refused. A file holding only line ends is empty by now and
  // is refused too.
  if (text.empty() || text.size() > 1024 || text.find('\n') != std::string::npos)
    usage(option + ": " + file.string() + " must hold the secret on one line");
  return text;
}

}  // namespace

// Settings are layered: defaults first, then the environment, then the options from left to right,
// so a later source overrides an earlier one. Nothing is opened or bound until the whole command
// line has been accepted. The exit status is 0 after a normal stop or --help, 1 when starting or
// serving failed and 2 for wrong usage.
int main(int argc, char** argv) {
  using namespace sonvella::cloud;
  CloudServerOptions options;
  options.containerID = CloudKitWebServicesConfiguration::fromBuildSettings().containerID;
  if (const char* token = std::getenv("SONVELLA_CLOUD_SERVER_API_TOKEN")) options.apiToken = token;
  if (const char* secret = std::getenv("SONVELLA_CLOUD_SERVER_SIGN_IN_SECRET")) options.signInSecret = secret;
  std::filesystem::path databaseFile;
  // Collects only the switches named on the command line, under the keys that apply() reads, the
  // same form a /control request uses. Switches not given stay absent and keep the defaults of
  // CloudServerFaults.
  nlohmann::json faults = nlohmann::json::object();
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    // Takes the argument after the option and moves i onto it, so the loop's own ++i then steps
    // past both. Call it exactly once per option, since a second call would swallow the next
    // argument.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(option + " needs a value");
      return argv[++i];
    };
    // Accepts only text that is a number from end to end and not negative. For "80x", std::stod
    // reads 2 of 3 characters, so used differs from the size and the text is refused; "-1" parses
    // fully but fails n >= 0. Callers that need a whole number cast the result, which drops the
    // fraction: "2.7" becomes 2.
    auto number = [&]() -> double {
      std::string text = value();
      try {
        size_t used = 0;
        double n = std::stod(text, &used);
        if (used == text.size() && n >= 0) return n;
      } catch (const std::exception&) {
        // Not a number at all: said by the usage line below.
      }
      usage(option + " needs a number, not \"" + text + "\"");
    };
    // The first matching branch consumes the option and, where it has one, its value. Counts are
    // cast to int so that they enter the JSON as integers, while durations in seconds stay
    // floating point. Low values for --threads and --keep-alive are raised rather than refused:
    // --threads 0 gives 2 and --keep-alive 0 gives 1.
    if (option == "--database") databaseFile = value();
    else if (option == "--certificate") options.certificate = value();
    else if (option == "--key") options.privateKey = value();
    else if (option == "--api-token" || option == "--sign-in-secret")
      usage(option + " is not taken on the command line, where every local user can read it; use " + option +
            "-file FILE or the environment");
    else if (option == "--api-token-file") options.apiToken = secretFromFile(option, value());
    else if (option == "--sign-in-secret-file") options.signInSecret = secretFromFile(option, value());
    else if (option == "--port") options.port = static_cast<int>(number());
    else if (option == "--host") options.host = value();
    else if (option == "--container") options.containerID = value();
    else if (option == "--threads") options.threads = std::max(2, static_cast<int>(number()));
    else if (option == "--keep-alive") options.keepAliveSeconds = std::max(1, static_cast<int>(number()));
    else if (option == "--sign-in-callback") faults["signInCallback"] = value();
    else if (option == "--fail-503") faults["fail503"] = static_cast<int>(number());
    else if (option == "--fail-429") faults["fail429"] = static_cast<int>(number());
    else if (option == "--fail-421") faults["fail421"] = static_cast<int>(number());
    else if (option == "--fail-401") faults["fail401"] = static_cast<int>(number());
    else if (option == "--retry-after") faults["retryAfter"] = number();
    else if (option == "--rotate-tokens") faults["rotateTokens"] = true;
    else if (option == "--reject-stale-tokens") faults["rejectStaleTokens"] = true;
    else if (option == "--cut-bodies") faults["cutBodies"] = static_cast<int>(number());
    else if (option == "--stall") faults["stallAnswers"] = static_cast<int>(number());
    else if (option == "--stall-seconds") faults["stallSeconds"] = number();
    else if (option == "--zone-exists-error") faults["zoneExistsError"] = value();
    else if (option == "--subscription-exists-error") faults["subscriptionExistsError"] = value();
    else if (option == "--callback-session") faults["callbackWithSession"] = true;
    else if (option == "--callback-token-name") faults["callbackTokenName"] = value();
    else if (option == "--callback-in-fragment") faults["callbackInFragment"] = true;
    else if (option == "--users-endpoint") faults["usersEndpoint"] = value();
    else if (option == "--users-refusal") faults["usersRefusal"] = value();
    else if (option == "--web-access-off") faults["webAccessOff"] = true;
    else if (option == "--retry-after-header") faults["retryAfterHeader"] = true;
    else if (option == "--no-retry-after-in-body") faults["retryAfterInBody"] = false;
    else if (option == "--asset-redirects") faults["assetRedirects"] = static_cast<int>(number());
    else if (option == "--asset-redirect-scheme") faults["assetRedirectScheme"] = value();
    else if (option == "--lookup-limit") faults["lookupLimit"] = static_cast<int>(number());
    else if (option == "--refuse-sync-tokens") faults["refuseSyncTokens"] = static_cast<int>(number());
    else if (option == "--refuse-sync-token-error") faults["refuseSyncTokenError"] = value();
    else if (option == "--cycling-feed") faults["cyclingFeed"] = true;
    else if (option == "--page-delay") faults["pageDelaySeconds"] = number();
    else if (option == "--help") {
      // Acts as soon as it is reached, before the checks for required options, so --help works
      // alone; a wrong option to its left is still reported first.
      std::cout << kUsage;
      return 0;
    } else usage("unknown option " + option);
  }
  if (databaseFile.empty() || options.certificate.empty() || options.privateKey.empty())
    usage("--database, --certificate and --key are required");
  // An environment variable that is set but empty counts as no token. The sign-in secret has no
  // such check because the server may run without one, and then /signin hands out no token.
  if (options.apiToken.empty()) usage("an API token is required");
  // Checked after the loop, when the last --port has won. number() has already refused negative
  // text, so this mainly catches values such as 70000. Zero is allowed and lets the server pick a
  // free port.
  if (options.port < 0 || options.port > 65535) usage("--port must be 0 to 65535");

  // A termination signal stops the server cleanly.
  const std::stop_token stop = sonvella::stopOnTerminationSignals();
  try {
    // Must come before the server is built, which gets its own copy of the options. A switch of
    // the wrong type throws std::invalid_argument and ends in the catch below with status 1, not
    // in the usage text.
    options.faults.apply(faults);
    LocalCloudDatabase database(databaseFile);
    // Placed beside the database file: "/tmp/cloud.db" gives "/tmp/cloud.db-uploads", so servers
    // on different database files do not share an upload folder.
    options.uploadFolder = databaseFile.string() + "-uploads";
    // Declared after the database so that it is destroyed first, since it holds a reference to it.
    CloudWebServer server(database, options);
    server.bind();
    // Has to follow bind(), which settles the real port when 0 was asked for. std::endl flushes,
    // so a parent process reading through a pipe gets the address at once instead of when the
    // buffer fills.
    std::cout << server.origin() << std::endl;
    // If a signal has already arrived, the callback runs right here, inside the constructor;
    // otherwise it runs on the thread that requests the stop. Being declared last, it is
    // unregistered first, and its destructor waits for a callback still running on another thread,
    // so stop() is not called on a destroyed server.
    std::stop_callback stopper(stop, [&] { server.stop(); });
    return server.serve() ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "sonvella-cloud-server: " << e.what() << "\n";
    return 1;
  }
}
