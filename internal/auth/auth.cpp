/*
 * Turns answers of the identity server into sessions, and sessions into JSON and back. Refresh
 * goes through token, which adds the client identifier, sends the form with post, parses the
 * answer and lets idClaims check an ID token before its email and subject are taken over. Revoke
 * uses post directly. post turns a refused status into an OAuthError where the body allows it, and
 * Refresh relies on that code to tell a lost grant from other failures. JSON parse errors go
 * through readerError before they are reported.
 */
#include "internal/auth/auth.h"

#include <algorithm>
#include <chrono>

#include "internal/auth/util.h"
#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/strings.h"

namespace stavel::auth {

const base::Error ErrSignedOut = base::Error::Sentinel("signed out");

std::string DefaultIssuer() {
  std::string v = base::Getenv(kIssuerEnv);
  return v.empty() ? std::string(kBuiltinIssuer) : v;
}

Client Client::Default() {
  Client c;
  c.Issuer = DefaultIssuer();
  c.ClientID = std::string(kClientID);
  return c;
}

// ---- Tokens -----------------------------------------------------------------

base::OrderedJson ToJson(const Tokens& t) {
  base::OrderedJson j = base::OrderedJson::object();
  j["access_token"] = t.AccessToken;
  j["refresh_token"] = t.RefreshToken;
  j["expiry"] = base::FormatRFC3339(t.Expiry);
  if (!t.Email.empty()) j["email"] = t.Email;
  if (!t.Subject.empty()) j["subject"] = t.Subject;
  return j;
}

// The reads are chained and the error is looked at once, at the end. Use out only when the
// returned error is empty; DecodeTokens throws its Tokens away otherwise.
base::Error FromJson(const base::Json& j, Tokens& out) {
  base::ObjectReader r(j, "auth.Tokens");
  r.Str("access_token", out.AccessToken)
      .Str("refresh_token", out.RefreshToken)
      .Time("expiry", out.Expiry)
      .Str("email", out.Email)
      .Str("subject", out.Subject);
  return r.err();
}

std::string Encode(const Tokens& t) { return base::DumpJson(ToJson(t)); }

base::Result<Tokens> DecodeTokens(std::string_view text) {
  auto j = base::ParseJson(text);
  if (!j) return base::Unexpected(readerError(j.error()));
  Tokens t;
  if (base::Error e = FromJson(*j, t)) return base::Unexpected(e);
  return t;
}

// ---- errors -----------------------------------------------------------------

std::string OAuthError::Text() const {
  if (Description.empty()) return Code;
  return Code + ": " + Description;
}

base::Error MakeOAuthError(OAuthError e) {
  // Taken before the call below: the order in which arguments are evaluated is not fixed, so e
  // might already be moved from when its text is read.
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Error readerError(const base::Error& e) {
  // The JSON reader quotes the token it stopped in; in a token answer that
  // can be a piece of a secret, which must not travel on into a log line.
  std::string text = e.Text();
  // A text such as "unexpected end; last read 'abc" is cut to "unexpected end". The result is a
  // new error without the old one in its chain, so the quoted piece can't be reached that way
  // either. Texts without the marker pass unchanged.
  auto cut = text.find("; last read");
  if (cut == std::string::npos) return e;
  text.resize(cut);
  return base::Error::New(std::move(text));
}

// ---- helpers ----------------------------------------------------------------

base::Result<std::string> random(size_t n) {
  // n counts random bytes, not characters: 32 bytes become 43 characters of unpadded URL-safe
  // base64, which need no escaping in an address.
  auto b = base::RandomBytes(n);
  if (!b) return base::Unexpected(b.error());
  return base::Base64Encode(*b, base::Base64Kind::URL, false);
}

std::string encodeForm(std::vector<std::pair<std::string, std::string>> form) {
  // Sorting makes the body independent of the order in which callers add fields: a refresh is sent
  // as client_id, grant_type, refresh_token. Equal keys keep their order. The form is a copy, so
  // the caller's list stays as it was.
  std::stable_sort(form.begin(), form.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += base::http::QueryEscape(k);
    out += '=';
    out += base::http::QueryEscape(v);
  }
  return out;
}

namespace {

std::string_view trimSlash(std::string_view s) {
  if (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Keeps a hostile expires_in from overflowing the time arithmetic.
constexpr int64_t kMaxExpiresIn = int64_t{100} * 366 * 24 * 3600;

}  // namespace

// ---- identity requests ------------------------------------------------------

base::Result<std::string> Client::post(const base::Context& ctx, std::string_view path,
                                       const Form& form) const {
  base::http::Request req;
  req.method = "POST";
  req.url = Issuer + std::string(path);
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = encodeForm(form);
  req.maxBody = kMaxBody;
  base::Result<base::http::Response> r;
  // A replaced HTTP function gets the request without our timeout; how long it may take is up to
  // that function and ctx.
  if (HTTP) {
    r = HTTP(ctx, req);
  } else {
    req.timeout = kTimeout;
    r = base::http::Do(ctx, req);
  }
  if (!r) return base::Unexpected(r.error());
  if (r->status < 400) return std::move(r->body);

  // A body without a readable "error" member, such as a proxy's HTML page, falls through to the
  // plain "HTTP 502 from /oauth2/token" below.
  auto j = base::ParseJson(r->body);
  if (j) {
    std::string code, desc;
    base::ObjectReader rd(*j, "auth.oauthError");
    rd.Str("error", code).Str("error_description", desc);
    if (!rd.err() && !code.empty()) {
      return base::Unexpected(MakeOAuthError({std::move(code), std::move(desc)}));
    }
  }
  return base::Unexpected(base::Errorf("HTTP %d from %s", r->status, path));
}

base::Result<Tokens> Client::token(const base::Context& ctx, Form form,
                                   std::string_view nonce) const {
  // Added here so that callers pass only the fields of their grant. Revoke doesn't come this way
  // and adds it itself.
  form.emplace_back("client_id", ClientID);
  auto body = post(ctx, "/oauth2/token", form);
  if (!body) return base::Unexpected(body.error());

  auto j = base::ParseJson(*body);
  if (!j) return base::Unexpected(base::Errorf("token response: %v", readerError(j.error())));
  std::string access, refresh, id;
  int64_t expires_in = 0;
  base::ObjectReader rd(*j, "auth.tokenResponse");
  rd.Str("access_token", access)
      .Str("refresh_token", refresh)
      .Str("id_token", id)
      .Int("expires_in", expires_in);
  if (rd.err()) return base::Unexpected(base::Errorf("token response: %v", rd.err()));
  if (access.empty()) return base::Unexpected(base::Errorf("token response: no access_token"));

  // Clamped before it becomes a duration. A missing expires_in stays 0 and a negative one is kept,
  // so such a session counts as expired from the start and is not refused.
  expires_in = std::clamp(expires_in, -kMaxExpiresIn, kMaxExpiresIn);
  Tokens t;
  t.AccessToken = std::move(access);
  t.RefreshToken = std::move(refresh);
  t.Expiry = base::Time::Now().Add(std::chrono::seconds(expires_in));
  // An ID token is optional: without one, email and subject stay empty. One that is present but
  // fails its checks costs the whole answer, access token included.
  if (!id.empty()) {
    auto c = idClaims(id, nonce);
    if (!c) return base::Unexpected(c.error());
    t.Email = std::move(c->Email);
    t.Subject = std::move(c->Subject);
  }
  return t;
}

base::Result<auth::idClaims> Client::idClaims(std::string_view id_token,
                                              std::string_view nonce) const {
  std::vector<std::string> parts = base::Split(id_token, ".");
  if (parts.size() != 3) return base::Unexpected(base::Error::New("invalid_id_token: not a JWT"));

  const std::string& payload = parts[1];
  // The payload of a JWT is base64url without padding, so one with "=" is refused before decoding.
  base::Result<std::string> raw = payload.find('=') != std::string::npos
                                      ? base::Unexpected(base::Error::New("illegal base64 data"))
                                      : base::Base64Decode(payload, base::Base64Kind::URL, false);
  if (!raw) return base::Unexpected(base::Errorf("invalid_id_token: %w", raw.error()));
  auto j = base::ParseJson(*raw);
  if (!j) return base::Unexpected(base::Errorf("invalid_id_token: %w", readerError(j.error())));

  auth::idClaims c;
  base::ObjectReader rd(*j, "auth.idClaims");
  rd.Str("iss", c.Issuer)
      .Str("sub", c.Subject)
      .Str("email", c.Email)
      .Str("nonce", c.Nonce)
      .Any("aud", [&](const base::Json& v) {
        c.Audience = v;
        return base::Error();
      });
  if (rd.err()) return base::Unexpected(base::Errorf("invalid_id_token: %w", rd.err()));

  if (trimSlash(c.Issuer) != trimSlash(Issuer)) {
    return base::Unexpected(base::Error::New("invalid_id_token: issuer"));
  }
  // "aud" may be one text or a list, and both end up in this list. Entries that are not texts are
  // skipped; a missing "aud" leaves it empty, and the search below then refuses the token.
  std::vector<std::string> aud;
  if (c.Audience.is_string()) {
    aud.push_back(c.Audience.get<std::string>());
  } else if (c.Audience.is_array()) {
    for (const auto& e : c.Audience) {
      if (e.is_string()) aud.push_back(e.get<std::string>());
    }
  }
  if (std::find(aud.begin(), aud.end(), ClientID) == aud.end()) {
    return base::Unexpected(base::Error::New("invalid_id_token: audience"));
  }
  // An empty nonce means that the caller expects none: Refresh passes "", as there was no browser
  // request to tie the answer to.
  if (!nonce.empty() && c.Nonce != nonce) {
    return base::Unexpected(base::Error::New("invalid_id_token: nonce"));
  }
  return c;
}

base::Result<Tokens> Client::Refresh(const base::Context& ctx,
                                     const std::optional<Tokens>& t) const {
  if (!t || t->RefreshToken.empty()) return base::Unexpected(ErrSignedOut);
  auto n = token(ctx, {{"grant_type", "refresh_token"}, {"refresh_token", t->RefreshToken}}, "");
  if (!n) {
    const OAuthError* oe = base::As<OAuthError>(n.error());
    // Only this code means that the grant is gone. Other failures, such as a timeout or a 500, are
    // passed on as they are, so that a passing fault doesn't sign the user out.
    if (oe && oe->Code == "invalid_grant") return base::Unexpected(ErrSignedOut);
    return base::Unexpected(n.error());
  }
  // The server may leave out the refresh token when the old one stays valid; without this copy the
  // new session could not be refreshed again. Email and subject are carried over below for the
  // same reason, as an answer without an ID token has neither.
  if (n->RefreshToken.empty()) n->RefreshToken = t->RefreshToken;
  if (n->Email.empty()) {
    n->Email = t->Email;
    n->Subject = t->Subject;
  }
  return n;
}

base::Error Client::Revoke(const base::Context& ctx, const std::optional<Tokens>& t) const {
  if (!t || t->RefreshToken.empty()) return {};
  // Any status below 400 counts as success, and the body of the answer is not looked at.
  auto r = post(
      ctx, "/oauth2/revoke",
      {{"token", t->RefreshToken}, {"token_type_hint", "refresh_token"}, {"client_id", ClientID}});
  if (!r) return r.error();
  return {};
}

}  // namespace stavel::auth
