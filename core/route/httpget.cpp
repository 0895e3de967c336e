// A minimal HTTP/1.1 GET over a dialled stream, with TLS for https over the
// stream itself, so that the bytes pass the outbound's counters.
#include "core/route/httpget.h"

#include "core/internal.h"
#include "core/loop/loop.h"
#include "core/transport/sock.h"
#include "core/transport/transport.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

using Url = HttpUrl;

}  // namespace

base::Result<HttpUrl> ParseHttpUrl(std::string_view s) {
  Url u;
  std::string_view rest;
  if (s.starts_with("http://")) {
    rest = s.substr(7);
    u.port = 80;
  } else if (s.starts_with("https://")) {
    rest = s.substr(8);
    u.tls = true;
    u.port = 443;
  } else {
    return base::Unexpected(Errorf("unsupported URL %q (want http or https)", s));
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? "/" : rest.substr(end);
  if (size_t hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  if (path.empty() || path.front() == '?') u.target = "/";
  u.target.append(path);
  if (authority.find('@') != std::string_view::npos)
    return base::Unexpected(Errorf("URL %q: user info is not supported", s));
  u.host_header = std::string(authority);
  std::string_view host = authority;
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon inside brackets belongs to an IPv6 address: in "[::1]" the last colon stands before
  // the "]", so the scheme's default port stays.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    std::string_view ps = authority.substr(colon + 1);
    int p = 0;
    for (char ch : ps) {
      // Testing p before it grows keeps it at 655359 or less, so a long run of digits cannot
      // overflow the int.
      if (ch < '0' || ch > '9' || p > 65535)
        return base::Unexpected(Errorf("URL %q: invalid port", s));
      p = p * 10 + (ch - '0');
    }
    // The loop tests p only before adding a digit, so the final value is checked here. "host:" and
    // port 0 are refused too.
    if (ps.empty() || p < 1 || p > 65535)
      return base::Unexpected(Errorf("URL %q: invalid port", s));
    u.port = p;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) return base::Unexpected(Errorf("URL %q: missing host", s));
  u.host = std::string(host);
  return u;
}

std::string HttpUrl::Address() const {
  return host.find(':') != std::string::npos ? base::Sprintf("[%s]:%d", host, port)
                                             : base::Sprintf("%s:%d", host, port);
}

namespace {

std::string Request(const HttpUrl& u) {
  return "GET " + u.target + " HTTP/1.1\r\nHost: " + u.host_header +
         "\r\nUser-Agent: stavel-core\r\nAccept: */*\r\nConnection: close\r\n\r\n";
}

// The status code of an answer whose first line is in head.
base::Result<int> Status(const std::string& head) {
  // The caller reads until head holds "\r\n", so find has a match here.
  std::string_view line(head.data(), head.find("\r\n"));
  auto parts = base::Split(line, " ");
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.") || parts[1].size() != 3)
    return base::Unexpected(Errorf("malformed HTTP status line %s", PeerText(line)));
  int status = 0;
  for (char ch : parts[1]) {
    if (ch < '0' || ch > '9')
      return base::Unexpected(Errorf("malformed HTTP status line %s", PeerText(line)));
    status = status * 10 + (ch - '0');
  }
  return status;
}

// Tested before each read of up to 1024 bytes, so head can reach 9216 bytes before the loop gives
// up.
constexpr size_t kMaxStatusLine = 8192;
constexpr size_t kMaxDrain = 64 * 1024;

}  // namespace

Task<base::Result<int>> HttpGetOver(base::Context ctx, std::unique_ptr<Stream> c, HttpUrl u) {
  auto ex = co_await asio::this_coro::executor;
  base::Result<int> out = base::Unexpected(base::Error::New("no answer"));
  {
    Stream* raw = c.get();
    // The lambda copies the pointer, so the assignment to raw after the handshake does not reach
    // this watch. It covers the handshake on the plain stream; wt below covers the stream used
    // from then on.
    Watch w(ctx, ex, [raw] { raw->Close(); });
    if (u.tls) {
      TlsOptions o{u.host, {}, false};
      auto t = co_await ClientTlsStream(ctx, std::move(c), o);
      if (!t) co_return base::Unexpected(t.error());
      c = std::move(*t);
      raw = c.get();
    }
    Watch wt(ctx, ex, [raw] { raw->Close(); });
    std::string req = Request(u);
    std::string head;
    base::Error e = co_await c->Write(req);
    char buf[1024];
    // A failed write leaves e set, which skips the reading and reports that error.
    while (!e && head.find("\r\n") == std::string::npos) {
      if (head.size() > kMaxStatusLine) {
        e = base::Error::New("malformed HTTP answer: status line too long");
        break;
      }
      auto r = co_await c->Read(std::span<char>(buf, sizeof buf));
      if (!r) {
        e = r.error();
      } else if (*r == 0) {
        e = base::Error::New(head.empty() ? "EOF" : "unexpected EOF");
      } else {
        head.append(buf, *r);
      }
    }
    if (e) {
      out = base::Unexpected(e);
    } else {
      // The result is settled here; an error while ending the stream or draining it does not
      // change it.
      out = Status(head);
      // Ended both ways before the close, so that the close is a FIN rather
      // than a reset that the server (or the proxy before it) logs as an
      // error: the answer's rest is read to its end, a short one at most.
      base::Error ended = co_await c->CloseWrite();
      if (!ended) {
        size_t rest = 0;
        for (;;) {
          auto r = co_await c->Read(std::span<char>(buf, sizeof buf));
          if (!r || *r == 0 || (rest += *r) > kMaxDrain) break;
        }
      }
    }
  }
  // A context that ends closes the stream, and the pending call then fails with some secondary
  // error. The context's own error replaces it, but a status already read is kept.
  if (auto ce = ctx.Err(); ce && !out) out = base::Unexpected(ce);
  c->Close();
  co_return out;
}

}  // namespace stavel::core
