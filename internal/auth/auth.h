// Sign-in with the identity server (OAuth 2.0 authorization code with PKCE
// through the browser and a loopback redirect), token exchange, refresh and
// revocation, and the token source that hands the backend client a valid
// access token. Tokens never reach a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/http.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace stavel::auth {

// The identity server used when ORVANE_STAVEL_ISSUER is unset or empty. The
// maker's real address is not known to us yet.
inline constexpr std::string_view kBuiltinIssuer = "https://id.orvane.example";
// The environment variable that replaces the built-in issuer.
inline constexpr const char* kIssuerEnv = "ORVANE_STAVEL_ISSUER";
// The service's OAuth client identifier.
inline constexpr std::string_view kClientID = "orvane-desktop";
// The audience asked for at sign-in.
inline constexpr std::string_view kAudience = "stavel";
// Whole-request limit of identity requests when Client::HTTP is absent.
inline constexpr std::chrono::seconds kTimeout{15};
// Identity answers are cut to this many bytes without error.
inline constexpr size_t kMaxBody = 1 << 20;
// The loopback server's limit for reading a request's header.
inline constexpr std::chrono::seconds kReadHeaderTimeout{10};

// ORVANE_STAVEL_ISSUER when set and not empty, otherwise kBuiltinIssuer.
// Reads the environment on every call.
std::string DefaultIssuer();

// One HTTP exchange; the shape of base::http::Do. A transport failure must
// come back as an error holding base::http::RequestError.
using HTTPFunc = std::function<base::Result<base::http::Response>(const base::Context&,
                                                                  const base::http::Request&)>;

// The signed-in session. JSON keys "access_token", "refresh_token",
// "expiry" (RFC 3339), "email" and "subject" (the last two left out when
// empty).
struct Tokens {
  std::string AccessToken;
  std::string RefreshToken;
  base::Time Expiry;
  std::string Email;
  std::string Subject;
};
base::OrderedJson ToJson(const Tokens& t);
// Names matched without regard to case, unknown members ignored.
base::Error FromJson(const base::Json& j, Tokens& out);
// Compact JSON text of t (what the state file seals).
std::string Encode(const Tokens& t);
base::Result<Tokens> DecodeTokens(std::string_view text);

// An error answer of the identity server or of the browser's redirect. Found
// in an error chain with base::As<OAuthError>.
struct OAuthError {
  std::string Code;
  std::string Description;
  // Code, then ": " and Description when that is not empty.
  std::string Text() const;
};
// An error whose text is e.Text() and which carries e.
base::Error MakeOAuthError(OAuthError e);

// No session, no refresh token, or the grant is no longer valid. Test with
// base::Is.
extern const base::Error ErrSignedOut;  // "signed out"

// The claims of an ID token that are looked at.
struct idClaims {
  std::string Issuer;   // "iss"
  std::string Subject;  // "sub"
  std::string Email;    // "email"
  std::string Nonce;    // "nonce"
  base::Json Audience;  // "aud": a text or a list
};

class Login;

// The identity client. It is never changed after it is made and may be used
// by several tasks at once.
class Client {
 public:
  // The identity server's base address; endpoints are appended to it. It is
  // also what the ID token's "iss" must carry.
  std::string Issuer;
  std::string ClientID;
  // Empty: base::http::Do with the 15-second limit.
  HTTPFunc HTTP;
  // The sign-in server's limit for reading a request's header; tests shorten
  // it.
  std::chrono::milliseconds HeaderTimeout = kReadHeaderTimeout;

  // The service's client: DefaultIssuer(), kClientID, no HTTP.
  static Client Default();

  // Starts a sign-in: listens on 127.0.0.1 and builds the address that the
  // browser opens (Login::URL).
  base::Result<std::shared_ptr<Login>> Begin() const;
  // New tokens from t's refresh token. ErrSignedOut without a request when
  // there is no refresh token, and when the server says "invalid_grant".
  base::Result<Tokens> Refresh(const base::Context& ctx, const std::optional<Tokens>& t) const;
  // Revokes t's refresh token; success without a request when there is none.
  base::Error Revoke(const base::Context& ctx, const std::optional<Tokens>& t) const;

 private:
  friend class Login;
  friend struct TestPeer;
  using Form = std::vector<std::pair<std::string, std::string>>;

  base::Result<Tokens> token(const base::Context& ctx, Form form, std::string_view nonce) const;
  base::Result<auth::idClaims> idClaims(std::string_view id_token, std::string_view nonce) const;
  base::Result<std::string> post(const base::Context& ctx, std::string_view path,
                                 const Form& form) const;
};

// One pending sign-in. Made by Client::Begin; pending until its first result
// (browser callback, paste, identity error, failed or successful exchange,
// cancel). One second after the result its loopback server closes. Dropping
// the last reference closes the server at once. All methods may be called
// from any task.
class Login {
 public:
  // The authorization address for the browser.
  const std::string URL;

  ~Login();
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // The result, or ctx's error after cancelling the sign-in when ctx ends
  // first. Once delivered the result stays: later calls return it again.
  base::Result<Tokens> Wait(const base::Context& ctx);
  // Finishes the sign-in from the address the browser shows after the
  // redirect. A text that is no address or has no "state" is refused with a
  // Russian message and changes nothing; a wrong state leaves the sign-in
  // pending.
  base::Error Paste(const base::Context& ctx, std::string_view text);
  // Ends a pending sign-in with "sign-in cancelled"; nothing after a result.
  void Cancel();

  // The redirect address, "http://127.0.0.1:<port>/callback".
  const std::string& redirect() const;

  struct Impl;

 private:
  friend class Client;
  friend struct TestPeer;
  Login(std::string url, std::unique_ptr<Impl> impl);

  base::Error complete(const base::Context& ctx,
                       const std::vector<std::pair<std::string, std::string>>& query);
  void finish(std::optional<Tokens> t, base::Error err);

  std::unique_ptr<Impl> impl_;
};

// The token source: the current session, renewed on demand.
class Source {
 public:
  // Persists a changed session (none after a sign-out or a lost grant).
  // Never called with mu held, so it may call back into the source.
  using SaveFunc = std::function<void(const std::optional<Tokens>&)>;

  Source(auth::Client client, SaveFunc save, std::optional<Tokens> t);

  // A copy of the current session, or none.
  std::optional<Tokens> Session() const;
  // Replaces the session, then calls Save with it.
  void Set(std::optional<Tokens> t);
  // An access token with more than 60 seconds left, refreshing under mu when
  // needed (concurrent callers wait for that refresh). ErrSignedOut when
  // there is no session or the grant is gone; then the session is cleared.
  base::Result<std::string> Token(const base::Context& ctx);
  // Makes the next Token refresh (after the backend refused a token).
  void Invalidate();

  const auth::Client& client() const { return Client; }

 private:
  const auth::Client Client;
  const SaveFunc Save;
  mutable std::mutex mu;
  std::optional<Tokens> t;
};

std::shared_ptr<Source> NewSource(Client client, Source::SaveFunc save, std::optional<Tokens> t);

}  // namespace stavel::auth
