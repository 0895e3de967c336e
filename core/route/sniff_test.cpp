#include "core/route/sniff.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/route/sniff_internal.h"
#include "internal/base/crypto.h"

extern char** environ;

namespace stavel::core {
namespace {

using R = SniffResult;

std::string Hex(std::string_view h) { return *base::HexDecode(h); }

TEST(SniffHttp, Table) {
  struct Case {
    const char* in;
    R result;
    const char* host;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: Example.COM\r\n\r\n", R::Found, "example.com"},
      {"POST /x HTTP/1.1\r\nUser-Agent: t\r\nhOsT:  a.b.c:8080 \r\n\r\n", R::Found, "a.b.c"},
      {"GET / HTTP/1.1\nHost: bare.lf\n\n", R::Found, "bare.lf"},
      {"HEAD / HTTP/1.0\r\nHost: [2001:db8::1]:80\r\n\r\n", R::Found, "2001:db8::1"},
      {"GET http://proxy.form/ HTTP/1.1\r\nHost: proxy.form.\r\n\r\n", R::Found, "proxy.form"},
      // The Host header is read as soon as it is complete.
      {"GET / HTTP/1.1\r\nHost: early.example\r\nAccept: */", R::Found, "early.example"},
      {"", R::NeedMore, ""},
      {"GE", R::NeedMore, ""},
      {"OPTIONS", R::NeedMore, ""},
      {"GET / HTTP/1.1\r\nHost: partial", R::NeedMore, ""},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", R::NeedMore, ""},
      {"GET / HTTP/1.0\r\n\r\n", R::NotThis, ""},  // no Host at all
      {"get / HTTP/1.1\r\nHost: a\r\n\r\n", R::NotThis, ""},
      {"GETX / HTTP/1.1\r\n", R::NotThis, ""},
      {"GET / SPDY/3\r\nHost: a\r\n\r\n", R::NotThis, ""},
      {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", R::NotThis, ""},
      {"GET / HTTP/1.1\r\nHost: a:b\r\n\r\n", R::NotThis, ""},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", R::NotThis, ""},
      {"GET / HTTP/1.1\r\nno colon here\r\n\r\n", R::NotThis, ""},
      {"\x16\x03\x01\x02\x00", R::NotThis, ""},
      {"SSH-2.0-OpenSSH_9.2\r\n", R::NotThis, ""},
  };
  for (const Case& c : cases) {
    Sniffed s = SniffHttp(c.in);
    EXPECT_EQ(s.result, c.result) << c.in;
    EXPECT_EQ(s.host, c.host) << c.in;
    if (s.result == R::Found) {
      EXPECT_EQ(s.protocol, "http");
    }
  }
}

TEST(SniffHttp, EndlessHeadersAreBounded) {
  std::string req = "GET / HTTP/1.1\r\n";
  while (req.size() < 9000) req += "X-Filler: 0123456789abcdef\r\n";
  EXPECT_EQ(SniffHttp(req).result, R::NotThis);
  EXPECT_EQ(SniffHttp("GET /" + std::string(9000, 'a')).result, R::NotThis);
}

// A ClientHello as OpenSSL writes it, in one TLS record.
std::string OpenSslHello(const char* sni) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, rb, wb);
  if (sni) SSL_set_tlsext_host_name(ssl, sni);
  SSL_connect(ssl);  // wants to read the server's answer: the hello is out
  char* data = nullptr;
  long n = BIO_get_mem_data(wb, &data);
  std::string out(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return out;
}

// The handshake message of a one-record hello cut into records of at most
// n bytes each.
std::string Refragment(const std::string& record, size_t n) {
  std::string hs = record.substr(5), out;
  for (size_t at = 0; at < hs.size(); at += n) {
    std::string frag = hs.substr(at, n);
    out += record.substr(0, 3);
    out += static_cast<char>(frag.size() >> 8);
    out += static_cast<char>(frag.size() & 0xff);
    out += frag;
  }
  return out;
}

TEST(SniffTls, ClientHelloFromOpenSsl) {
  std::string hello = OpenSslHello("Www.Example.ORG");
  ASSERT_GT(hello.size(), 100u);
  Sniffed s = SniffTls(hello);
  EXPECT_EQ(s.result, R::Found);
  EXPECT_EQ(s.host, "www.example.org");
  EXPECT_EQ(s.protocol, "tls");

  // Every shorter prefix, as segments arrive, asks for more.
  for (size_t n = 0; n < hello.size(); n++)
    ASSERT_EQ(SniffTls(std::string_view(hello).substr(0, n)).result, R::NeedMore) << n;

  // The same hello spread over many records, and over segments that cut
  // through record headers.
  for (size_t frag : {1, 7, 100}) {
    std::string split = Refragment(hello, frag);
    EXPECT_EQ(SniffTls(split).host, "www.example.org") << frag;
    for (size_t n : {size_t{3}, size_t{6}, split.size() / 2, split.size() - 1})
      EXPECT_EQ(SniffTls(std::string_view(split).substr(0, n)).result, R::NeedMore) << frag;
  }
  // Application data behind the hello does not matter.
  EXPECT_EQ(SniffTls(hello + "\x17\x03\x03\x00\x01x").result, R::Found);
}

TEST(SniffTls, RefusesWhatIsNotAHelloWithAName) {
  std::string hello = OpenSslHello("a.example");
  std::string no_name = OpenSslHello(nullptr);
  std::string server_hello = hello;
  server_hello[5] = 2;
  std::string alert = hello;
  alert[0] = 0x15;
  std::string huge = hello.substr(0, 6) + std::string("\x01\x00\x00", 3);  // 64 KiB hello
  // A record that ends before the hello does and is followed by another type.
  std::string cut = Refragment(hello, 50);
  cut = cut.substr(0, 55) + "\x17\x03\x03\x00\x01x";
  std::string bad_len = hello;
  bad_len[3] = '\x7f';  // a record longer than TLS allows
  const std::pair<std::string, const char*> cases[] = {
      {no_name, "no server name"},
      {server_hello, "a ServerHello"},
      {alert, "an alert record"},
      {huge, "a hello above the limit"},
      {cut, "another record before the hello is complete"},
      {bad_len, "an oversized record"},
      {"GET / HTTP/1.1\r\n", "HTTP"},
      {std::string("\x16\x02", 2), "SSL 2 version byte"},
      {std::string(300, '\0'), "zeros"},
  };
  for (const auto& [in, what] : cases) EXPECT_EQ(SniffTls(in).result, R::NotThis) << what;
}

TEST(SniffTls, MalformedHellosAreRefusedAtEveryLength) {
  // Cutting the hello's body short while keeping the lengths around it
  // consistent must never read past what is there.
  std::string hello = OpenSslHello("cut.example");
  std::string body = hello.substr(9);
  for (size_t n = 0; n < body.size(); n += 3) {
    std::string hs = std::string("\x01", 1) + static_cast<char>(0) + static_cast<char>(n >> 8) +
                     static_cast<char>(n & 0xff) + body.substr(0, n);
    std::string rec = hello.substr(0, 3) + static_cast<char>(hs.size() >> 8) +
                      static_cast<char>(hs.size() & 0xff) + hs;
    Sniffed s = SniffTls(rec);
    EXPECT_NE(s.result, R::NeedMore) << n;
  }
}

TEST(SniffQuic, InitialKeysOfThePublishedSample) {
  // The client keys of RFC 9001's sample connection ID 0x8394c8f03e515708.
  QuicInitialKeys k;
  ASSERT_TRUE(DeriveInitialKeys(Hex("8394c8f03e515708"), &k));
  EXPECT_EQ(base::HexEncode(k.key), "1f369613dd76d5467730efcbe3b1a22d");
  EXPECT_EQ(base::HexEncode(k.iv), "fa044b2f42a3fd3b46fb255c");
  EXPECT_EQ(base::HexEncode(k.hp), "9f50449e04a0e810283a1e9933adedd2");
}

// The first datagram of a real QUIC client (ngtcp2's example client). Given
// an address, this client names the server "localhost" in its hello.
std::string ClientInitialFromNgtcp2() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return "";
  }
  std::string port = std::to_string(ntohs(a.sin_port));
  std::vector<const char*> argv = {
      "gtlsclient", "-q",         "--timeout=2s", "--handshake-timeout=2s",
      "127.0.0.1",  port.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "gtlsclient", &fa, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&fa);
  std::string out;
  if (rc == 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(fd);
  return out;
}

bool HaveNgtcp2Client() { return ::access("/usr/bin/gtlsclient", X_OK) == 0; }

TEST(SniffQuic, InitialOfARealClient) {
  if (!HaveNgtcp2Client()) GTEST_SKIP() << "gtlsclient (Debian's ngtcp2-client) is not installed";
  std::string dgram = ClientInitialFromNgtcp2();
  ASSERT_GE(dgram.size(), 1200u) << "no Initial from gtlsclient";
  Sniffed s = SniffQuic(dgram);
  EXPECT_EQ(s.result, R::Found);
  EXPECT_EQ(s.host, "localhost");
  EXPECT_EQ(s.protocol, "quic");

  // A changed byte anywhere in the protected part fails authentication; a
  // cut datagram, a different version or a short header are not Initials.
  for (size_t at : {size_t{30}, dgram.size() / 2, dgram.size() - 1}) {
    std::string bad = dgram;
    bad[at] = static_cast<char>(bad[at] ^ 0x40);
    EXPECT_EQ(SniffQuic(bad).result, R::NotThis) << at;
  }
  EXPECT_EQ(SniffQuic(std::string_view(dgram).substr(0, 600)).result, R::NotThis);
  std::string v2 = dgram;
  v2[4] = 2;
  EXPECT_EQ(SniffQuic(v2).result, R::NotThis);
  std::string shorth = dgram;
  shorth[0] = static_cast<char>(shorth[0] & 0x7f);
  EXPECT_EQ(SniffQuic(shorth).result, R::NotThis);
}

// A client Initial with these frames, protected as a QUIC v1 client does.
std::string SealInitial(std::string_view dcid, uint32_t pn, std::string frames) {
  QuicInitialKeys k;
  EXPECT_TRUE(DeriveInitialKeys(dcid, &k));
  while (frames.size() < 20) frames += '\0';
  std::string h;
  h += '\xc1';  // Initial, two-byte packet number
  h += std::string("\x00\x00\x00\x01", 4);
  h += static_cast<char>(dcid.size());
  h += dcid;
  h += '\0';  // no source connection ID
  h += '\0';  // no token
  size_t length = 2 + frames.size() + 16;
  h += static_cast<char>(0x40 | (length >> 8));
  h += static_cast<char>(length & 0xff);
  size_t pn_offset = h.size();
  h += static_cast<char>(pn >> 8);
  h += static_cast<char>(pn & 0xff);
  std::array<uint8_t, 12> nonce = k.iv;
  for (size_t i = 0; i < 8; i++) nonce[11 - i] ^= static_cast<uint8_t>(uint64_t{pn} >> (8 * i));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string ct(frames.size(), '\0'), tag(16, '\0');
  int n = 0;
  EVP_EncryptInit_ex(c, EVP_aes_128_gcm(), nullptr, k.key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &n, reinterpret_cast<const unsigned char*>(h.data()),
                    static_cast<int>(h.size()));
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &n,
                    reinterpret_cast<const unsigned char*>(frames.data()),
                    static_cast<int>(frames.size()));
  EVP_EncryptFinal_ex(c, nullptr, &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, tag.data());
  EVP_CIPHER_CTX_free(c);
  std::string pkt = h + ct + tag;
  unsigned char mask[16];
  c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_128_ecb(), nullptr, k.hp.data(), nullptr);
  EVP_EncryptUpdate(c, mask, &n, reinterpret_cast<const unsigned char*>(pkt.data()) + pn_offset + 4,
                    16);
  EVP_CIPHER_CTX_free(c);
  pkt[0] = static_cast<char>(pkt[0] ^ (mask[0] & 0x0f));
  pkt[pn_offset] = static_cast<char>(pkt[pn_offset] ^ mask[1]);
  pkt[pn_offset + 1] = static_cast<char>(pkt[pn_offset + 1] ^ mask[2]);
  return pkt;
}

std::string Crypto(size_t offset, std::string_view data) {
  auto varint = [](uint64_t v) {
    std::string s;
    s += static_cast<char>(0x80 | (v >> 24));
    s += static_cast<char>(v >> 16);
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
    return s;
  };
  return "\x06" + varint(offset) + varint(data.size()) + std::string(data);
}

TEST(SniffQuic, CryptoFramesOutOfOrderAndAcrossDatagrams) {
  std::string hs = OpenSslHello("split.example").substr(5);  // the handshake message
  std::string dcid = Hex("0011223344556677");
  size_t half = hs.size() / 2;
  std::string ping("\x01", 1);

  // One packet whose frames come in reverse order with a PING between.
  std::string one = SealInitial(dcid, 0, Crypto(half, hs.substr(half)) + ping + Crypto(0, hs));
  EXPECT_EQ(SniffQuic(one).host, "split.example");

  // The hello in two datagrams: the first asks for more; joined (with the
  // first's trailing padding) they give the name.
  std::string first = SealInitial(dcid, 0, Crypto(0, hs.substr(0, half))) + std::string(40, '\0');
  std::string second = SealInitial(dcid, 1, Crypto(half, hs.substr(half)));
  EXPECT_EQ(SniffQuic(first).result, R::NeedMore);
  EXPECT_EQ(SniffQuic(second).result, R::NeedMore);  // a gap at offset 0
  Sniffed s = SniffQuic(first + second);
  EXPECT_EQ(s.result, R::Found);
  EXPECT_EQ(s.host, "split.example");

  // CRYPTO data far beyond any hello, and frames an Initial cannot carry.
  EXPECT_EQ(SniffQuic(SealInitial(dcid, 0, Crypto(1 << 20, "x"))).result, R::NotThis);
  EXPECT_EQ(SniffQuic(SealInitial(dcid, 0, std::string("\x08\x00\x00", 3))).result, R::NotThis);
  // A packet for another connection ID's keys fails authentication.
  std::string other = SealInitial(Hex("8899aabbccddeeff"), 0, Crypto(0, hs));
  other[6] = '\x99';
  EXPECT_EQ(SniffQuic(other).result, R::NotThis);
}

}  // namespace
}  // namespace stavel::core
