// A minimal HTTP/1.1 GET over a dialled stream, with TLS for https (OpenSSL
// over the stream itself, so that the bytes pass the outbound's counters).
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "internal/base/strings.h"
#include "platform/proxycore/internal.h"
#include "platform/proxycore/sock.h"

namespace stavel::proxycore {

using base::Errorf;

namespace {

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  int port = 0;
  std::string target;  // path and query
  std::string host_header;
};

base::Result<Url> ParseUrl(std::string_view s) {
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
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    std::string_view ps = authority.substr(colon + 1);
    int p = 0;
    for (char ch : ps) {
      if (ch < '0' || ch > '9' || p > 65535)
        return base::Unexpected(Errorf("URL %q: invalid port", s));
      p = p * 10 + (ch - '0');
    }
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

// The stream under a TLS session, as an OpenSSL BIO.
struct BioData {
  Conn* conn;
  const base::Context* ctx;
  base::Error err;
};

int BioWrite(BIO* b, const char* data, int n) {
  auto* d = static_cast<BioData*>(BIO_get_data(b));
  if (auto e = d->conn->Write(*d->ctx, std::string_view(data, n))) {
    d->err = e;
    return -1;
  }
  return n;
}

int BioRead(BIO* b, char* data, int n) {
  auto* d = static_cast<BioData*>(BIO_get_data(b));
  auto r = d->conn->Read(*d->ctx, data, static_cast<size_t>(n));
  if (!r) {
    d->err = r.error();
    return -1;
  }
  return static_cast<int>(*r);
}

long BioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* Method() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* x = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "stavel-conn");
    BIO_meth_set_write(x, BioWrite);
    BIO_meth_set_read(x, BioRead);
    BIO_meth_set_ctrl(x, BioCtrl);
    BIO_meth_set_create(x, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return x;
  }();
  return m;
}

SSL_CTX* TlsContext() {
  static SSL_CTX* c = [] {
    SSL_CTX* x = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_default_verify_paths(x);
    SSL_CTX_set_verify(x, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(x, TLS1_2_VERSION);
    return x;
  }();
  return c;
}

std::string SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return base::Sprintf("%s: %s", what, buf);
}

// The stream with TLS on top.
class TlsConn : public Conn {
 public:
  TlsConn(std::unique_ptr<Conn> c) : c_(std::move(c)) {}
  ~TlsConn() override {
    if (ssl_) SSL_free(ssl_);
  }
  base::Error Handshake(const base::Context& ctx, const std::string& host) {
    ssl_ = SSL_new(TlsContext());
    if (!ssl_) return base::Error::New(SslError("tls"));
    BIO* bio = BIO_new(Method());
    BIO_set_data(bio, &d_);
    SSL_set_bio(ssl_, bio, bio);
    // Names are checked against the certificate's names and sent as SNI;
    // address literals against its IP entries, without SNI.
    in6_addr probe;
    bool literal = inet_pton(AF_INET, host.c_str(), &probe) == 1 ||
                   inet_pton(AF_INET6, host.c_str(), &probe) == 1;
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, host.c_str());
      SSL_set1_host(ssl_, host.c_str());
    }
    d_ = {c_.get(), &ctx, {}};
    if (SSL_connect(ssl_) != 1) return Failure("tls handshake");
    return {};
  }
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n) override {
    d_ = {c_.get(), &ctx, {}};
    int r = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 20)));
    if (r > 0) return static_cast<size_t>(r);
    if (SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN) return size_t{0};
    return base::Unexpected(Failure("tls read"));
  }
  base::Error Write(const base::Context& ctx, std::string_view data) override {
    d_ = {c_.get(), &ctx, {}};
    while (!data.empty()) {
      int r =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (r <= 0) return Failure("tls write");
      data.remove_prefix(static_cast<size_t>(r));
    }
    return {};
  }
  void Close() override { c_->Close(); }

 private:
  base::Error Failure(std::string_view what) {
    if (d_.err) {
      ERR_clear_error();
      return d_.err;
    }
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      ERR_clear_error();
      return Errorf("%s: certificate: %s", what, X509_verify_cert_error_string(v));
    }
    return base::Error::New(SslError(what));
  }
  std::unique_ptr<Conn> c_;
  SSL* ssl_ = nullptr;
  BioData d_{};
};

}  // namespace

base::Result<int> HttpGet(const base::Context& ctx, const Dialer& dial, std::string_view url) {
  auto u = ParseUrl(url);
  if (!u) return base::Unexpected(u.error());
  std::string addr = u->host.find(':') != std::string::npos
                         ? base::Sprintf("[%s]:%d", u->host, u->port)
                         : base::Sprintf("%s:%d", u->host, u->port);
  auto c = dial(ctx, "tcp", addr);
  if (!c) return base::Unexpected(c.error());
  std::unique_ptr<Conn> conn = std::move(*c);
  if (u->tls) {
    auto t = std::make_unique<TlsConn>(std::move(conn));
    if (auto e = t->Handshake(ctx, u->host)) return base::Unexpected(e);
    conn = std::move(t);
  }
  std::string req = "GET " + u->target + " HTTP/1.1\r\nHost: " + u->host_header +
                    "\r\nUser-Agent: stavel-core\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  if (auto e = conn->Write(ctx, req)) return base::Unexpected(e);
  std::string head;
  char buf[1024];
  while (head.find("\r\n") == std::string::npos) {
    if (head.size() > 8192)
      return base::Unexpected(base::Error::New("malformed HTTP answer: status line too long"));
    auto r = conn->Read(ctx, buf, sizeof buf);
    if (!r) return base::Unexpected(r.error());
    if (*r == 0) return base::Unexpected(base::Error::New(head.empty() ? "EOF" : "unexpected EOF"));
    head.append(buf, *r);
  }
  std::string_view line(head.data(), head.find("\r\n"));
  auto parts = base::Split(line, " ");
  if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.") || parts[1].size() != 3)
    return base::Unexpected(Errorf("malformed HTTP status line %q", line));
  int status = 0;
  for (char ch : parts[1]) {
    if (ch < '0' || ch > '9')
      return base::Unexpected(Errorf("malformed HTTP status line %q", line));
    status = status * 10 + (ch - '0');
  }
  conn->Close();
  return status;
}

}  // namespace stavel::proxycore
