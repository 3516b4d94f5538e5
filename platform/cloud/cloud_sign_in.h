#pragma once
// The browser sign-in of CloudKit Web Services. The service names the sign-in page; after the
// user signs in there, the browser is sent to the callback configured for the container's API
// token with the token as ckWebAuthToken (the documented name) or ckSession (the name independent
// clients see), in the query or the fragment. For iCloud that is the app's own scheme
// "cloudkit-<container>://" (the link reaches the app as text), or the person pastes the final
// address, a part of it, or the bare token.
// A one-shot listener on 127.0.0.1 serves only a server whose callback can point at it (the local
// sonvella-cloud-server): the real service redirects to its one configured callback.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/files.h"
#include "platform/cloud/cloudkit_web_services_database.h"

namespace sonvella::cloud {

// Text handed to the sign-in that it cannot take. what() is the English detail; the person's
// Chinese sentence comes from the message table, by case.
class SignInTextError : public std::runtime_error {
 public:
  enum class Case {
    noToken,         // the text holds no token at all
    malformedToken,  // a token value with characters a token never has
    otherAddress,    // a link to an address that is not this app's callback
  };
  SignInTextError(Case errorCase, const std::string& message) : std::runtime_error(message), case_(errorCase) {}
  Case errorCase() const { return case_; }

 private:
  Case case_;
};

class CloudSignIn {
 public:
  // `database` must outlive this object.
  explicit CloudSignIn(CloudKitWebServicesDatabase& database);

  // "cloudkit-<container>", the URL scheme the app registers for the callback.
  std::string callbackScheme() const;

  // The sign-in page to open in the browser, as the service names it. Throws
  // webAccessNotAllowed when the service will not offer one; nullopt when the stored token still
  // works (signed in already).
  std::optional<std::string> signInURL(std::stop_token stop);

  // Takes what the browser ended at: the callback link (the app-scheme link or the loopback
  // address), any text holding "ckWebAuthToken=…" or "ckSession=…", or the bare web auth token,
  // as pasted by the person (surrounding space ignored). Stores the token and makes the first
  // request at once, so the token rotates and an account that cannot use the web is told so.
  // Returns the user's record name. A link to any other address, text without a token or a token
  // of impossible form is refused (SignInTextError); only a callback carrying an explicit error
  // (ckError or error) means the account does not allow web access. Nothing is stored on refusal.
  std::string complete(const std::string& pasted, std::stop_token stop);

  // A one-shot HTTP listener on 127.0.0.1 with a random port and an unguessable path.
  class LoopbackReceiver {
   public:
    LoopbackReceiver();
    ~LoopbackReceiver() = default;
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    // "http://127.0.0.1:<port>/<random>/": the callback to configure.
    const std::string& callbackURL() const { return callbackURL_; }
    // Waits for the browser to arrive at the callback address; answers it with a short page and
    // returns the full address it asked for. Requests for other paths get 404 and are not taken.
    // Serves one connection at a time; each has 5 s to send its request head, and neither a slow
    // peer nor a silent one delays a stop or the overall `timeout` by more than 0.2 s.
    // Throws TaskCancellation on stop, CloudError networkFailure after `timeout`.
    std::string receive(std::stop_token stop, std::chrono::seconds timeout);

   private:
    files::UniqueFd socket_;
    std::string path_;
    std::string callbackURL_;
  };

  // Remembers a loopback receiver whose address `complete` then accepts as well as the app scheme.
  void expectLoopback(const LoopbackReceiver& receiver) { loopbackURL_ = receiver.callbackURL(); }

 private:
  std::string store(const std::string& token, std::stop_token stop);

  CloudKitWebServicesDatabase& database_;
  std::optional<std::string> loopbackURL_;
};

// The web auth token `text` holds: the value of ckWebAuthToken, else of ckSession, wherever it
// stands (a link's query or fragment, or loose text such as "ckWebAuthToken=…"), percent-decoded;
// or the whole text when it is one bare token. nullopt when there is none. Throws SignInTextError
// malformedToken when the value holds anything but a token's characters (letters, digits and
// "+/=_-.~", at most 4096).
std::optional<std::string> webAuthTokenIn(std::string_view text);

// The value of the query item `name` of a link, percent-decoded ("+" stays "+": tokens carry it
// and are percent-encoded when they mean anything else); nullopt when absent.
std::optional<std::string> queryItem(const std::string& link, const std::string& name);

}  // namespace sonvella::cloud
