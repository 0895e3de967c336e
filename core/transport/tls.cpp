// TLS over any stream on the loop, with OpenSSL working on memory buffers:
// the session never touches the stream itself, so that a flow's reader and
// writer share it on their strand without a lock.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

#include "core/loop/loop.h"
#include "core/transport/sock.h"
#include "core/transport/transport.h"
#include "internal/base/strings.h"

namespace stavel::core {

using base::Errorf;

namespace {

SSL_CTX* Context() {
  static SSL_CTX* c = [] {
    SSL_CTX* x = SSL_CTX_new(TLS_client_method());
    if (!x) return x;
    SSL_CTX_set_default_verify_paths(x);
    SSL_CTX_set_verify(x, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_min_proto_version(x, TLS1_2_VERSION);
    // A renegotiation would need the stream while the reader holds it.
    SSL_CTX_set_options(x, SSL_OP_NO_RENEGOTIATION);
    return x;
  }();
  return c;
}

std::string QueueText() {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A client session for o: memory BIOs in and out, the name to send and to
// check, the protocols to offer.
base::Result<SSL*> NewSession(const TlsOptions& o, BIO** in_out, BIO** out_out) {
  SSL_CTX* sc = Context();
  SSL* ssl = sc ? SSL_new(sc) : nullptr;
  if (!ssl) return base::Unexpected(Errorf("tls: %s", QueueText()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!in || !out) {
    BIO_free(in);
    BIO_free(out);
    SSL_free(ssl);
    return base::Unexpected(Errorf("tls: %s", QueueText()));
  }
  SSL_set_bio(ssl, in, out);
  // Names are sent as SNI and checked against the certificate's names;
  // address literals are checked against its IP entries, without SNI.
  const std::string& name = o.serverName;
  in6_addr probe;
  bool literal = inet_pton(AF_INET, name.c_str(), &probe) == 1 ||
                 inet_pton(AF_INET6, name.c_str(), &probe) == 1;
  if (o.allowInsecure) {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
    if (!literal) SSL_set_tlsext_host_name(ssl, name.c_str());
  } else if (literal) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.c_str());
  }
  if (!o.alpn.empty()) {
    std::string wire;
    for (const std::string& p : o.alpn) {
      if (p.empty() || p.size() > 255) continue;
      wire += static_cast<char>(p.size());
      wire += p;
    }
    if (!wire.empty())
      SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned>(wire.size()));
  }
  *in_out = in;
  *out_out = out;
  return ssl;
}

// The session on the loop. Reader and writer share the stream's strand, so
// the session needs no lock; they meet only at the lower stream's sending
// side, which one of them holds at a time (the gate): records reach the wire
// in the order the session made them, also when the reader must answer (a
// key update) while the writer sends.
class TlsStream : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> c, SSL* ssl, BIO* in, BIO* out, const Executor& ex)
      : c_(std::move(c)), ssl_(ssl), in_(in), out_(out), gate_(ex) {}
  ~TlsStream() override { SSL_free(ssl_); }

  Task<base::Error> Handshake() {
    for (;;) {
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      int err = SSL_get_error(ssl_, r);
      base::Error fail;
      if (r != 1 && err != SSL_ERROR_WANT_READ) fail = Failure("tls handshake");
      // The alert that tells the server why goes out before we give up.
      if (auto e = co_await Flush(); e && !fail) co_return Errorf("tls handshake: %w", e);
      if (fail) co_return fail;
      if (r == 1) co_return base::Error{};
      auto got = co_await Fill();
      if (!got) co_return Errorf("tls handshake: %w", got.error());
      if (!*got) co_return base::Error::New("tls handshake: the server closed the connection");
    }
  }

  Task<base::Result<size_t>> Read(std::span<char> buf) override {
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), INT_MAX)));
      int err = SSL_get_error(ssl_, r);
      if (r <= 0 && err != SSL_ERROR_ZERO_RETURN && err != SSL_ERROR_WANT_READ)
        co_return base::Unexpected(Failure("tls read"));
      // What the session made while reading (an answer to a key update)
      // goes out now unless the writer holds the wire; it then sends it
      // after its own records.
      if (BIO_ctrl_pending(out_) > 0 && !sending_) {
        if (auto e = co_await Flush()) co_return base::Unexpected(e);
      }
      if (r > 0) co_return static_cast<size_t>(r);
      if (err == SSL_ERROR_ZERO_RETURN) co_return size_t{0};  // close_notify
      auto got = co_await Fill();
      if (!got) co_return base::Unexpected(got.error());
      // The end of the connection without close_notify may have cut the
      // data short: it must not look like the end of the stream.
      if (!*got)
        co_return base::Unexpected(
            base::Error::New("tls read: the server ended the connection without close_notify"));
    }
  }

  Task<base::Error> Write(std::string_view data) override {
    while (!data.empty()) {
      std::string_view part = data.substr(0, 1 << 16);
      ERR_clear_error();
      int r = SSL_write(ssl_, part.data(), static_cast<int>(part.size()));
      if (r <= 0) co_return Failure("tls write");
      if (auto e = co_await Flush()) co_return e;
      data.remove_prefix(part.size());
    }
    co_return base::Error{};
  }

  // close_notify, then the end of the lower stream's sending side; reading
  // goes on until the server's own end.
  Task<base::Error> CloseWrite() override {
    ERR_clear_error();
    if (SSL_shutdown(ssl_) < 0) co_return Failure("tls shutdown");
    if (auto e = co_await Flush()) co_return e;
    co_return co_await c_->CloseWrite();
  }

  void Close() override { c_->Close(); }

 private:
  // Sends what the session has made, holding the gate while the lower
  // stream writes.
  Task<base::Error> Flush() {
    while (sending_) co_await gate_.Wait();
    sending_ = true;
    base::Error e;
    for (;;) {
      wbuf_.clear();
      char buf[16384];
      for (;;) {
        int k = BIO_read(out_, buf, sizeof buf);
        if (k <= 0) break;
        wbuf_.append(buf, static_cast<size_t>(k));
      }
      if (wbuf_.empty()) break;
      e = co_await c_->Write(wbuf_);
      if (e) break;
    }
    sending_ = false;
    gate_.Notify();
    co_return e;
  }
  // Feeds the session what the lower stream has; false at its end. Only
  // the reader (or the handshake) calls it.
  Task<base::Result<bool>> Fill() {
    auto r = co_await c_->Read(std::span<char>(rbuf_, sizeof rbuf_));
    if (!r) co_return base::Unexpected(r.error());
    if (*r == 0) co_return false;
    BIO_write(in_, rbuf_, static_cast<int>(*r));
    co_return true;
  }
  // The reason of a failed call.
  base::Error Failure(std::string_view what) {
    long v = SSL_get_verify_result(ssl_);
    if (v != X509_V_OK) {
      ERR_clear_error();
      return Errorf("%s: certificate: %s", what, X509_verify_cert_error_string(v));
    }
    return Errorf("%s: %s", what, QueueText());
  }

  std::unique_ptr<Stream> c_;
  SSL* ssl_;
  BIO* in_;   // owned by ssl_
  BIO* out_;  // owned by ssl_
  Wakeup gate_;
  bool sending_ = false;  // someone writes to the lower stream
  std::string wbuf_;
  char rbuf_[16384];
};

}  // namespace

Task<base::Result<std::unique_ptr<Stream>>> ClientTlsStream(base::Context ctx,
                                                            std::unique_ptr<Stream> c,
                                                            TlsOptions o) {
  BIO *in = nullptr, *out = nullptr;
  auto ssl = NewSession(o, &in, &out);
  if (!ssl) co_return base::Unexpected(ssl.error());
  auto ex = co_await asio::this_coro::executor;
  auto t = std::make_unique<TlsStream>(std::move(c), *ssl, in, out, ex);
  base::Error e;
  {
    TlsStream* raw = t.get();
    Watch w(ctx, ex, [raw] { raw->Close(); });
    e = co_await t->Handshake();
  }
  if (auto ce = ctx.Err()) e = Errorf("tls handshake: %w", ce);
  if (e) {
    t->Close();
    co_return base::Unexpected(e);
  }
  co_return std::unique_ptr<Stream>(std::move(t));
}

}  // namespace stavel::core
