// The "shadowsocks" and "vmess" outbounds: their framing on its own, and
// streams and datagrams through independent servers (ss-server, v2ray) that
// the tests start on loopback with configurations of their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "core/core.h"
#include "core/internal.h"
#include "core/outbound/aead.h"
#include "core/outbound/outbound.h"
#include "core/outbound/shadowsocks.h"
#include "core/outbound/vmess.h"
#include "core/testing/interop_peers.h"
#include "internal/base/crypto.h"
#include "internal/base/json.h"

namespace stavel::core {
namespace {

using base::Json;
using namespace std::chrono_literals;
namespace t = testing;

// Repeatable test data: the same n gives the same bytes, and a shorter pattern is the beginning of
// a longer one. Tests can thus build the expected data again instead of keeping it.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    // The state wraps modulo 2^32. The low bits of such a generator repeat after short periods, so
    // the byte is taken from bit 16 upwards.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// ---- the framing on its own ----

TEST(Shake128, MatchesOpenSSLAcrossBlocks) {
  std::string seed = "0123456789abcdef";
  // SHAKE128 yields 168 bytes per block, so 1000 bytes span six blocks and the reads of two must
  // carry on correctly over five block ends.
  std::string want(1000, '\0');
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ASSERT_EQ(EVP_DigestInit_ex(c, EVP_shake128(), nullptr), 1);
  EVP_DigestUpdate(c, seed.data(), seed.size());
  EVP_DigestFinalXOF(c, reinterpret_cast<uint8_t*>(want.data()), want.size());
  EVP_MD_CTX_free(c);
  Shake128 s(seed);
  std::string got(1000, '\0');
  // In pieces of two, as the size masks take it.
  for (size_t i = 0; i < got.size(); i += 2) s.Read(reinterpret_cast<uint8_t*>(&got[i]), 2);
  EXPECT_EQ(base::HexEncode(got), base::HexEncode(want));
}

// "123456789" is the customary check input for CRC-32. The first 16 bytes of the wanted key are
// the plain MD5 of "foobar"; asking for 32 also covers what follows the first digest.
TEST(Checksums, KnownValues) {
  EXPECT_EQ(Crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(base::HexEncode(BytesToKey("foobar", 32)),
            "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
}

// One Aead seals and opens message after message with its key set up once:
// each result must be what a fresh context gives (RFC 8439's vector for the
// first, which also pins the wire bytes), and a message that fails to open
// must not spoil the next.
TEST(Aead, ReusedContextsMatchFreshOnesAndSurviveAFailedOpen) {
  auto unhex = [](std::string_view h) { return *base::HexDecode(std::string(h)); };
  std::string key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::string nonce = unhex("070000004041424344454647"), ad = unhex("50515253c0c1c2c3c4c5c6c7");
  std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // Gives a pointer into the string it is handed, so that string must outlive the use. nonce is a
  // named local for this reason.
  auto n = [](const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); };
  auto used = Aead::New(AeadKind::Chacha20Poly1305, key);
  ASSERT_TRUE(used.has_value());
  std::string sealed;
  // An Error converts to true when something went wrong, so ASSERT_FALSE around a call that
  // returns one means the call must succeed. The tests below use this form throughout.
  ASSERT_FALSE(used->Seal(n(nonce), plain, &sealed, ad));
  // The first 16 bytes are ciphertext and the last 16 the tag. The tag also covers the additional
  // data, so both ends together pin the whole message.
  EXPECT_EQ(base::HexEncode(sealed.substr(0, 16)), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(base::HexEncode(sealed.substr(sealed.size() - 16)), "1ae10b594f09e26a7e902ecbd0600691");
  for (AeadKind kind : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::Chacha20Poly1305}) {
    std::string k = Pattern(AeadKeySize(kind));
    auto a = Aead::New(kind, k);
    ASSERT_TRUE(a.has_value());
    for (int i = 0; i < 4; i++) {
      // The first nonce byte counts the messages and the rest stay zero, so no nonce is used for
      // two different messages under one key.
      std::array<uint8_t, 12> iv{static_cast<uint8_t>(i)};
      // Lengths run 0, 100, 200, 300, and the odd rounds carry additional data. An empty message
      // and a change between having and not having such data both hit the reused context.
      std::string msg = Pattern(100 * i), aad = i % 2 ? "ad" : "", mine, fresh;
      ASSERT_FALSE(a->Seal(iv.data(), msg, &mine, aad));
      ASSERT_FALSE(Aead::New(kind, k)->Seal(iv.data(), msg, &fresh, aad));
      EXPECT_EQ(mine, fresh) << i;
      std::string bad = mine, back;
      // In round 0 the message is empty, so this byte belongs to the tag; in later rounds it is
      // ciphertext. Either change must be noticed.
      bad[0] ^= 1;
      EXPECT_TRUE(a->Open(iv.data(), bad, &back, aad)) << i;
      // A failed open leaves the output as it was. The next check relies on that too, since the
      // good message is opened into the same string.
      EXPECT_EQ(back, "") << i;
      ASSERT_FALSE(a->Open(iv.data(), mine, &back, aad)) << i;
      EXPECT_EQ(back, msg) << i;
    }
  }
}

// A server's FIN is a clean end only between chunks (or after the salt
// alone): cut anywhere else (in the salt, a sealed length, or between a length
// and its payload) the reader says it holds part of one.
TEST(ShadowsocksFraming, IsPartialAtEveryCutButTheChunkBoundaries) {
  AeadKind kind = AeadKind::Aes128Gcm;
  std::string key = BytesToKey("secret", 16);
  auto w = SsWriter::New(kind, key);
  ASSERT_TRUE(w.has_value());
  std::string wire;
  // The places where an end is clean. With aes-128-gcm the salt ends at 16, "hello" adds 18 + 21
  // and ends at 55, and the chunk of 300 adds 18 + 316 and ends at 389.
  std::set<size_t> ends = {0, AeadKeySize(kind)};
  ASSERT_FALSE(w->Append("hello", &wire));
  ends.insert(wire.size());
  ASSERT_FALSE(w->Append(Pattern(300), &wire));
  ends.insert(wire.size());
  for (size_t cut = 0; cut <= wire.size(); cut++) {
    // A new reader for each cut, because the question is what it holds after exactly that many
    // bytes. Being cut short is not an error to Feed; only Partial tells it apart from a clean
    // end.
    SsReader r(kind, key);
    std::string plain;
    ASSERT_FALSE(r.Feed(std::string_view(wire).substr(0, cut), &plain)) << cut;
    EXPECT_EQ(r.Partial(), !ends.contains(cut)) << cut;
  }
}

TEST(ShadowsocksFraming, StreamSurvivesAnySplitAndRefusesTampering) {
  for (AeadKind kind : {AeadKind::Aes128Gcm, AeadKind::Aes256Gcm, AeadKind::Chacha20Poly1305}) {
    std::string key = BytesToKey("secret", AeadKeySize(kind));
    auto w = SsWriter::New(kind, key);
    ASSERT_TRUE(w.has_value());
    // 49166 bytes in all. The first Append makes one chunk of 5, the second splits 49161 into
    // three full chunks and one of 12, so small, full and last chunks all occur.
    std::string data = Pattern(3 * kSsMaxPayload + 17), wire;
    ASSERT_FALSE(w->Append(data.substr(0, 5), &wire));
    ASSERT_FALSE(w->Append(data.substr(5), &wire));
    // Steps of one byte push every unit through the reader's buffer, 7 and 4096 cut units at
    // shifting places, and the whole wire at once is opened where it lies.
    for (size_t step : {size_t{1}, size_t{7}, size_t{4096}, wire.size()}) {
      SsReader r(kind, key);
      std::string plain;
      for (size_t at = 0; at < wire.size(); at += step)
        ASSERT_FALSE(r.Feed(std::string_view(wire).substr(at, step), &plain));
      EXPECT_EQ(plain, data);
      EXPECT_FALSE(r.Partial());
    }
    // One flipped bit anywhere after the salt fails the stream for good.
    std::string bad = wire;
    // The first chunk takes 18 + 21 = 39 bytes after the salt, so offset 40 falls in the second
    // chunk's sealed length. The reader fails after it has already opened good data.
    bad[AeadKeySize(kind) + 40] ^= 1;
    SsReader r(kind, key);
    std::string plain;
    EXPECT_TRUE(r.Feed(bad, &plain));
    // No new bytes arrive, yet the call must fail: the error is remembered and not found anew.
    EXPECT_TRUE(r.Feed("", &plain));
    // Nothing in a salt shows whether the key is right. The wrong key comes to light at the first
    // sealed length.
    SsReader other(kind, BytesToKey("other", AeadKeySize(kind)));
    EXPECT_TRUE(other.Feed(wire, &plain));
  }
}

TEST(ShadowsocksFraming, TakesAnEmptyChunkAndRefusesALengthAboveTheLimit) {
  // A peer with the right key that sends an empty chunk, which is allowed,
  // and then seals a length the protocol forbids.
  AeadKind kind = AeadKind::Aes128Gcm;
  // SsWriter picks a random salt and cuts its own chunks, so it cannot produce this stream. A
  // fixed salt lets the test derive the subkey and seal the pieces by hand.
  std::string key = BytesToKey("secret", 16), salt(16, 's');
  auto sub = HkdfSha1(key, salt, "ss-subkey", 16);
  ASSERT_TRUE(sub.has_value());
  auto a = Aead::New(kind, *sub);
  std::array<uint8_t, 12> zero{};
  std::string wire = salt;
  // The counter's values 1 and 2 as nonces, lowest byte first. Each sealed piece takes the next
  // one, the empty payload included.
  std::array<uint8_t, 12> one{1}, two{2};
  ASSERT_FALSE(a->Seal(zero.data(), std::string("\x00\x00", 2), &wire));
  ASSERT_FALSE(a->Seal(one.data(), "", &wire));
  // 0x4000 is 16384, one more than the largest payload. It is sealed correctly, so the reader must
  // refuse it for its value and not for its tag.
  ASSERT_FALSE(a->Seal(two.data(), std::string("\x40\x00", 2), &wire));
  SsReader r(kind, key);
  std::string plain;
  // The last 18 bytes are the forbidden length with its tag. Without them the reader gets 50
  // bytes, the salt and one complete empty chunk, and must accept them as a clean stopping place.
  auto e = r.Feed(wire.substr(0, wire.size() - 18), &plain);
  EXPECT_FALSE(e) << e.Text();
  EXPECT_FALSE(r.Partial());
  e = r.Feed(wire.substr(wire.size() - 18), &plain);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("out of range"), std::string::npos) << e.Text();
}

TEST(ShadowsocksFraming, Packets) {
  std::string key = BytesToKey("secret", 32);
  auto p = SsSealPacket(AeadKind::Chacha20Poly1305, key, "hello");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(*SsOpenPacket(AeadKind::Chacha20Poly1305, key, *p), "hello");
  // Both methods have 32-byte keys and salts, so the packet passes the size check and it is the
  // tag that fails.
  EXPECT_FALSE(SsOpenPacket(AeadKind::Aes256Gcm, key, *p).has_value());
  // The packet is 32 + 5 + 16 = 53 bytes long. Cut to 40 it is below the 48 needed for salt and
  // tag, so it is refused before any key is derived.
  EXPECT_FALSE(SsOpenPacket(AeadKind::Chacha20Poly1305, key, p->substr(0, 40)).has_value());
  Dest d;
  size_t used = 0;
  // The name claims 5 bytes and only 2 follow, so the parser must stop at the end of the input.
  EXPECT_TRUE(ParseSocksAddr(std::string("\x03\x05"
                                         "ab",
                                         4),
                             &d, &used));
  // Type 1, four address bytes, the port 00 35 = 53, then a payload byte "z". used must be 1 + 4 +
  // 2 = 7, which is where the payload begins.
  ASSERT_FALSE(ParseSocksAddr(std::string("\x01\x7f\x00\x00\x01\x00\x35z", 8), &d, &used));
  EXPECT_EQ(d.host, "127.0.0.1");
  EXPECT_EQ(d.port, 53);
  EXPECT_EQ(used, 7u);
}

// The server's side of a vmess answer, for the reader's limits.
struct VmessAnswer {
  VmessRequest req;
  std::array<uint8_t, 16> key{}, iv{};
  // Without the legacy flag, the answer's key and IV are the first 16 bytes of the SHA-256 of the
  // request's. Deriving them here lets the test play the server for one request.
  explicit VmessAnswer(VmessSecurity sec) {
    req = *NewVmessRequest(kVmessTcp, Dest{"example.com", 80}, sec);
    auto k = base::Sha256(std::string_view(reinterpret_cast<char*>(req.key.data()), 16));
    auto v = base::Sha256(std::string_view(reinterpret_cast<char*>(req.iv.data()), 16));
    std::memcpy(key.data(), k.data(), 16);
    std::memcpy(iv.data(), v.data(), 16);
  }
  std::string_view K() const { return {reinterpret_cast<const char*>(key.data()), 16}; }
  std::string_view V() const { return {reinterpret_cast<const char*>(iv.data()), 16}; }
  // Seals the length and the header as two messages, each under a key and IV derived with its own
  // label. claimed is written as given and not taken from head, so a case controls both parts.
  std::string Header(std::string head, size_t claimed) const {
    std::string out, len{static_cast<char>(claimed >> 8), static_cast<char>(claimed & 0xff)};
    auto h = VmessKdf(K(), {"AEAD Resp Header Len Key"});
    auto a =
        Aead::New(AeadKind::Aes128Gcm, std::string_view(reinterpret_cast<char*>(h.data()), 16));
    // The derived IV is a temporary. It lives until the end of this full expression, which is long
    // enough for Seal to read it through data().
    EXPECT_FALSE(a->Seal(VmessKdf(V(), {"AEAD Resp Header Len IV"}).data(), len, &out));
    h = VmessKdf(K(), {"AEAD Resp Header Key"});
    auto b =
        Aead::New(AeadKind::Aes128Gcm, std::string_view(reinterpret_cast<char*>(h.data()), 16));
    EXPECT_FALSE(b->Seal(VmessKdf(V(), {"AEAD Resp Header IV"}).data(), head, &out));
    return out;
  }
  // The shortest good header: the request's auth byte, then zeros, the last of them saying that no
  // command follows.
  std::string Good() const { return Header(std::string{static_cast<char>(req.auth), 0, 0, 0}, 4); }
};

TEST(VmessFraming, ReadsChunksAfterTheHeaderAndStopsAtTheEnd) {
  for (VmessSecurity sec :
       {VmessSecurity::Aes128Gcm, VmessSecurity::Chacha20Poly1305, VmessSecurity::None}) {
    VmessAnswer ans(sec);
    // The writer normally seals the client's direction. Given the answer's key and IV it produces
    // what a server would send.
    auto w = VmessWriter::New(sec, ans.req.options, ans.key, ans.iv);
    ASSERT_TRUE(w.has_value());
    std::string data = Pattern(3 * kVmessMaxPayload + 5), wire = ans.Good();
    ASSERT_FALSE(w->Append(data, &wire));
    ASSERT_FALSE(w->AppendChunk("", &wire));  // the end
    // Bytes after the empty chunk that ends the stream must be neither handed out nor reported as
    // an error.
    wire += "ignored";
    // Small steps make many Feed calls after the end has been seen, and each must still succeed
    // and add nothing.
    for (size_t step : {size_t{1}, size_t{1000}, wire.size()}) {
      auto r = VmessReader::New(ans.req);
      ASSERT_TRUE(r.has_value());
      std::string got;
      for (size_t at = 0; at < wire.size(); at += step)
        ASSERT_FALSE(r->Feed(std::string_view(wire).substr(at, step),
                             [&](std::string_view b) { got += b; }));
      EXPECT_EQ(got, data);
      EXPECT_TRUE(r->Ended());
    }
  }
}

TEST(VmessFraming, IsPartialAtEveryCutButTheChunkBoundaries) {
  for (VmessSecurity sec : {VmessSecurity::Aes128Gcm, VmessSecurity::None}) {
    VmessAnswer ans(sec);
    auto w = VmessWriter::New(sec, ans.req.options, ans.key, ans.iv);
    ASSERT_TRUE(w.has_value());
    std::string wire = ans.Good();
    // Clean ends are the very start, the end of the header and the end of each chunk. The header
    // counts as one piece here: any cut inside it is partial.
    std::set<size_t> ends = {0, wire.size()};
    ASSERT_FALSE(w->AppendChunk("hello", &wire));
    ends.insert(wire.size());
    ASSERT_FALSE(w->AppendChunk(Pattern(300), &wire));
    ends.insert(wire.size());
    for (size_t cut = 0; cut <= wire.size(); cut++) {
      auto r = VmessReader::New(ans.req);
      std::string plain;
      ASSERT_FALSE(r->Feed(std::string_view(wire).substr(0, cut), &plain)) << cut;
      EXPECT_EQ(r->Partial(), !ends.contains(cut)) << cut;
    }
  }
}

TEST(VmessFraming, RefusesBadHeaders) {
  VmessAnswer ans(VmessSecurity::Aes128Gcm);
  // says is looked for in the error text, so each case must fail for its own reason and not just
  // fail.
  struct {
    const char* name;
    std::string wire;
    const char* says;
  } cases[] = {
      {"header length above the bound", ans.Header(std::string(300, '\0'), 300), "out of range"},
      {"header length below the bound", ans.Header(std::string(2, '\0'), 2), "out of range"},
      {"another request's auth byte",
       ans.Header(std::string{static_cast<char>(ans.req.auth ^ 1), 0, 0, 0}, 4), "another request"},
      {"command longer than the header",
       ans.Header(std::string{static_cast<char>(ans.req.auth), 0, 1, 9}, 4), "truncated"},
      {"garbage", std::string(64, 'x'), "failed authentication"},
  };
  for (const auto& c : cases) {
    // Each case gets a reader of its own, so the failure of one cannot carry over into the next.
    auto r = VmessReader::New(ans.req);
    auto e = r->Feed(c.wire, [](std::string_view) {});
    ASSERT_TRUE(e) << c.name;
    EXPECT_NE(e.Text().find(c.says), std::string::npos) << c.name << ": " << e.Text();
  }
}

// The legacy answer: its header under AES-CFB with MD5 keys, a command to
// read past, then chunks, or with "zero" the bytes as they are.
TEST(VmessFraming, ReadsTheLegacyAnswer) {
  struct {
    const char* name;
    VmessSecurity sec;
    uint8_t options;  // 0: "zero"
    uint8_t echoed;   // xor with the request's auth byte
    const char* says;  // empty: reads the data
  } cases[] = {
      {"aes-128-gcm", VmessSecurity::Aes128Gcm, 0xff, 0, ""},
      {"chacha20-poly1305", VmessSecurity::Chacha20Poly1305, 0xff, 0, ""},
      {"zero", VmessSecurity::None, 0, 0, ""},
      {"another request's auth byte", VmessSecurity::Aes128Gcm, 0xff, 1, "another request"},
  };
  for (const auto& c : cases) {
    // NewVmessRequest makes a request for the current header. Setting legacy afterwards turns the
    // reader to the old answer, whose key and IV are MD5 digests of the request's instead of
    // SHA-256.
    auto req = *NewVmessRequest(kVmessTcp, Dest{"example.com", 80}, c.sec);
    req.legacy = true;
    // Only zero in the table changes the request; 0xff stands for "leave the options as they were
    // made".
    if (c.options == 0) req.options = 0;
    auto key = base::Md5(std::string_view(reinterpret_cast<char*>(req.key.data()), 16));
    auto iv = base::Md5(std::string_view(reinterpret_cast<char*>(req.iv.data()), 16));
    auto cfb = AesCfb::New(key, iv, true);
    ASSERT_TRUE(cfb.has_value());
    std::string wire;
    // The last two numbers before the text are a command and its length, 3. The reader must step
    // over "cmd", or these bytes would be taken for the first chunk or for data.
    std::string head = {static_cast<char>(req.auth ^ c.echoed), 0, 1, 3, 'c', 'm', 'd'};
    ASSERT_FALSE(cfb->Apply(head, &wire));
    std::string data = Pattern(2 * kVmessMaxPayload + 9);
    auto w = VmessWriter::New(req.security, req.options, key, iv);
    ASSERT_TRUE(w.has_value());
    ASSERT_FALSE(w->Append(data, &wire));
    auto r = VmessReader::New(req);
    ASSERT_TRUE(r.has_value());
    std::string got;
    base::Error e;
    // The header has 7 bytes, so steps of 3 split it over three calls. The loop stops at the first
    // error to keep it for the checks below.
    for (size_t at = 0; at < wire.size() && !e; at += 3)
      e = r->Feed(std::string_view(wire).substr(at, 3), [&](std::string_view b) { got += b; });
    if (*c.says) {
      ASSERT_TRUE(e) << c.name;
      EXPECT_NE(e.Text().find(c.says), std::string::npos) << c.name << ": " << e.Text();
      // Refusing the header must come before any data is handed on.
      EXPECT_EQ(got, "") << c.name;
      continue;
    }
    ASSERT_FALSE(e) << c.name << ": " << e.Text();
    EXPECT_EQ(got, data) << c.name;
    EXPECT_FALSE(r->Partial()) << c.name;
  }
}

// The alter ids are a chain from the primary: each differs from the one
// before, and a longer chain begins with a shorter one.
TEST(VmessFraming, AlterIdsChainFromThePrimary) {
  Uuid id = *ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30811");
  auto four = VmessAlterIds(id, 4), two = VmessAlterIds(id, 2);
  ASSERT_EQ(four.size(), 4u);
  // Each id depends only on those before it, so asking for more must not change the first ones.
  EXPECT_EQ(std::vector<Uuid>(four.begin(), four.begin() + 2), two);
  std::string in(reinterpret_cast<const char*>(id.data()), 16);
  // The first link is the MD5 of the 16 raw id bytes followed by this fixed text. Hashing the
  // printed form of the id instead would give another chain.
  EXPECT_EQ(four[0], base::Md5(in + "16167dc8-16b6-4e6d-b8bb-65dd68113a81"));
  EXPECT_NE(four[0], id);
  EXPECT_NE(four[1], four[0]);
  EXPECT_TRUE(VmessAlterIds(id, 0).empty());
}

// An id is accepted with dashes or as 32 plain digits. Refused are one digit too few, a dash in
// the wrong place although the count of digits is right, and a letter that is not hexadecimal.
TEST(VmessFraming, ParsesIds) {
  EXPECT_TRUE(ParseUuid("b831381d-6324-4d53-ad4f-8cda48b30811").has_value());
  EXPECT_TRUE(ParseUuid("b831381d63244d53ad4f8cda48b30811").has_value());
  EXPECT_FALSE(ParseUuid("b831381d-6324-4d53-ad4f-8cda48b3081").has_value());
  EXPECT_FALSE(ParseUuid("b831381d-6324-4d53-ad4f8-cda48b30811").has_value());
  EXPECT_FALSE(ParseUuid("x831381d-6324-4d53-ad4f-8cda48b30811").has_value());
}

TEST(Check, RefusesMalformedMembers) {
  // Wraps one server in the smallest configuration that loads it, so a case states only the member
  // it is about. vm below does the same for a vmess user.
  auto ss = [](Json server) {
    return Json{{"outbounds", Json::array({{{"tag", "p"},
                                            {"protocol", "shadowsocks"},
                                            {"settings", {{"servers", Json::array({server})}}}}})}}
        .dump();
  };
  auto vm = [](Json user) {
    return Json{{"outbounds",
                 Json::array({{{"tag", "p"},
                               {"protocol", "vmess"},
                               {"settings",
                                {{"vnext", Json::array({{{"address", "h.example"},
                                                         {"port", 443},
                                                         {"users", Json::array({user})}}})}}}}})}}
        .dump();
  };
  Json srv = {{"address", "h.example"}, {"port", 8388}, {"password", "pw"}};
  // Works on a copy of srv: members given here replace those of the same name and the others stay.
  // srv itself has no method and serves as the first case.
  auto with = [&](Json more) {
    Json j = srv;
    j.update(more);
    return j;
  };
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // says holds the end of the member's path and the reason, so a case also checks that the error
  // points to the right place.
  struct {
    std::string json;
    const char* says;
  } cases[] = {
      {ss(srv), "servers[0].method: missing method"},
      {ss(with({{"method", "aes-256-cfb"}})),
       "servers[0].method: method \"aes-256-cfb\" is not supported"},
      {ss(with({{"method", "aes-128-gcm"}, {"password", ""}})),
       "servers[0].password: missing password"},
      {ss(with({{"method", 5}})), "servers[0].method: want string"},
      {vm({{"id", id}, {"security", "rot13"}}), "users[0].security: unknown security \"rot13\""},
      {vm({{"id", id}, {"alterId", "0"}}), "users[0].alterId: want number"},
      {vm({{"id", id}, {"alterId", 65536}}), "users[0].alterId: 65536 is out of range"},
  };
  for (const auto& c : cases) {
    auto cfg = Load(c.json);
    ASSERT_FALSE(cfg.has_value()) << c.json;
    EXPECT_NE(cfg.error().Text().find(c.says), std::string::npos) << cfg.error().Text();
  }
  // What is well-formed but not spoken here loads, and says so when dialled.
  struct {
    std::string json;
    const char* says;
  } later[] = {
      {ss(with({{"method", "2022-blake3-aes-128-gcm"}})), "2022-blake3-aes-128-gcm"},
      {vm({{"id", id}, {"alterId", 64}, {"security", "aes-128-cfb"}}), "security \"aes-128-cfb\""},
      {vm({{"id", "not-a-uuid"}}), "id \"not-a-uuid\", only a UUID"},
      {ss(with({{"method", "none"}})), "method \"none\""},
      {ss(with({{"method", "xchacha20-ietf-poly1305"}})), "xchacha20-ietf-poly1305"},
  };
  for (const auto& c : later) {
    // Starting must succeed, since one server this core cannot speak to should not refuse the
    // whole configuration. The refusal comes at the dial.
    auto in = Instance::Start(c.json);
    ASSERT_TRUE(in.has_value()) << in.error().Text();
    auto conn = (*in)->DialVia(base::Context::Background(), "p", "tcp", "127.0.0.1:1");
    ASSERT_FALSE(conn.has_value());
    EXPECT_NE(conn.error().Text().find(c.says), std::string::npos) << conn.error().Text();
    // Apart from the offending value, the text must say that this core does not support it, so the
    // failure is not taken for a network fault.
    EXPECT_NE(conn.error().Text().find("does not"), std::string::npos) << conn.error().Text();
  }
}

// Servers of our own that misbehave: each read must fail with the
// protocol's error, never hand out bytes, end quietly or hang.
TEST(Streams, ServersThatCloseOrSendGarbageFailTheRead) {
  struct Behaviour {
    const char* name;
    // For aes-256-gcm, 20 bytes end inside the 32-byte salt, while 4096 bytes fill the salt and go
    // on to a sealed length that cannot open.
    std::string send;
    // When set, the connection stays up after the garbage, so the read must fail because of the
    // bytes and cannot lean on an end of the stream.
    bool keep_open;
  } behaviours[] = {
      {"closes at once", "", false},
      {"sends a few bytes and closes", Pattern(20), false},
      {"sends garbage and stays", Pattern(4096), true},
  };
  const std::string id = "b831381d-6324-4d53-ad4f-8cda48b30811";
  for (const Behaviour& b : behaviours) {
    // The handler keeps a reference to b, which lives in the array and so outlasts the server made
    // in this round.
    auto srv = std::make_unique<t::Server>([&b](int fd, const std::atomic<bool>& stop) {
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      (void)::send(fd, b.send.data(), b.send.size(), MSG_NOSIGNAL);
      if (!b.keep_open) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      while (!stop) std::this_thread::sleep_for(20ms);
    });
    Json server = {{"address", "127.0.0.1"}, {"port", srv->port()}};
    Json ss = server, vm = server;
    ss.update({{"method", "aes-256-gcm"}, {"password", "pw"}});
    vm["users"] = Json::array({{{"id", id}, {"alterId", 0}, {"security", "aes-128-gcm"}}});
    // Both outbounds point to the same server, and each tag is its protocol's name. The check on
    // the error text below relies on that.
    Json cfg = {{"outbounds", Json::array({{{"tag", "shadowsocks"},
                                            {"protocol", "shadowsocks"},
                                            {"settings", {{"servers", Json::array({ss})}}}},
                                           {{"tag", "vmess"},
                                            {"protocol", "vmess"},
                                            {"settings", {{"vnext", Json::array({vm})}}}}})}};
    auto in = Instance::Start(cfg.dump());
    ASSERT_TRUE(in.has_value()) << in.error().Text();
    for (const char* tag : {"shadowsocks", "vmess"}) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
      auto c = (*in)->DialVia(ctx, tag, "tcp", "127.0.0.1:80");
      // The dial succeeds even against these servers: it connects and sends its part without
      // waiting for an answer. What the server does wrong can only appear in a read.
      ASSERT_TRUE(c.has_value()) << c.error().Text();
      ASSERT_FALSE((*c)->Write(ctx, "GET / HTTP/1.1\r\n\r\n"));
      char buf[4096];
      auto r = (*c)->Read(ctx, buf, sizeof buf);
      ASSERT_FALSE(r.has_value()) << tag << ", " << b.name << ": read " << *r;
      // The 20 seconds are just a guard. Running into them would mean that the outbound waited and
      // did not recognise the bad answer.
      EXPECT_FALSE(base::Is(r.error(), base::ErrDeadlineExceeded)) << tag << ", " << b.name;
      EXPECT_NE(r.error().Text().find(tag), std::string::npos) << r.error().Text();
      // And it stays failed, without waiting for the server again.
      auto again = (*c)->Read(ctx, buf, sizeof buf);
      ASSERT_FALSE(again.has_value()) << tag << ", " << b.name;
      EXPECT_FALSE(base::Is(again.error(), base::ErrDeadlineExceeded)) << tag << ", " << b.name;
      cancel();
    }
  }
}

// A datagram that does not open under the key must not end the association.
TEST(ShadowsocksPackets, DropsWhatDoesNotOpen) {
  int srv = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  // The port is left at zero, so the system picks a free one. getsockname below reads it back for
  // the configuration.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  Json cfg = {{"outbounds", Json::array({{{"tag", "p"},
                                          {"protocol", "shadowsocks"},
                                          {"settings",
                                           {{"servers", Json::array({{{"address", "127.0.0.1"},
                                                                      {"port", ntohs(a.sin_port)},
                                                                      {"method", "aes-128-gcm"},
                                                                      {"password", "pw"}}})}}}}})}};
  auto loaded = Load(cfg.dump());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  // An address from a block reserved for documentation. Nothing is sent there; it only travels
  // inside the packet to the test's own socket.
  Dest to = *ParseDest("tcp", "192.0.2.7:53");
  auto pc = (*loaded)->Find("p")->impl->ListenPacket(ctx, to);
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  ASSERT_FALSE((*pc)->WriteTo(ctx, "query", to));

  std::string key = BytesToKey("pw", 16), got(2048, '\0');
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  // peer receives the address of the association's socket, and the replies must go there. That
  // socket is connected, so they must also come from srv.
  ssize_t n = ::recvfrom(srv, got.data(), got.size(), 0, reinterpret_cast<sockaddr*>(&peer), &pl);
  ASSERT_GT(n, 0);
  auto plain = SsOpenPacket(AeadKind::Aes128Gcm, key, got.substr(0, n));
  ASSERT_TRUE(plain.has_value());
  // What the server must find after opening: type 1, the four address bytes, port 53 as 00 35,
  // then "query", 12 bytes in all.
  EXPECT_EQ(*plain, std::string("\x01\xc0\x00\x02\x07\x00\x35query", 12));
  // Sealed with the right key, so it opens, but 9 is no address type. This covers the second
  // reason for dropping a datagram.
  auto no_addr = SsSealPacket(AeadKind::Aes128Gcm, key, "\x09");
  auto reply = SsSealPacket(AeadKind::Aes128Gcm, key, *plain + "!");
  for (const std::string& d : {Pattern(100), std::string(), *no_addr, *reply})
    ::sendto(srv, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&peer), pl);
  char buf[100];
  Dest from;
  // Three datagrams that must be dropped come before the good one: noise, an empty one and one
  // without an address. One ReadFrom has to pass over them all and return the fourth.
  auto r = (*pc)->ReadFrom(ctx, buf, sizeof buf, &from);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(std::string(buf, *r), "query!");
  EXPECT_EQ(from.host, "192.0.2.7");
  EXPECT_EQ(from.port, 53);
  ::close(srv);
}

// ---- against independent servers ----

using t::kId, t::kOtherId, t::kPassword;

// One row of the interoperability table. The defaults describe raw TCP without TLS and the current
// vmess header, so a row names only what differs.
struct Case {
  const char* name;
  const char* peer;             // "ss-server" or "v2ray"
  const char* protocol;         // "shadowsocks" or "vmess"
  const char* method;           // shadowsocks method or vmess security
  const char* network = "tcp";  // "tcp" or "ws"
  bool tls = false;
  int alterId = 0;  // above 0: the legacy vmess header
};

// The test authority, the only one this process trusts, and its
// certificate for localhost and 127.0.0.1; made once, before the process's
// first TLS session reads SSL_CERT_FILE.
struct Certificates {
  t::TempDir dir;
  // Initialised after dir, because members are set up in the order they are declared. If it is
  // false, the TLS cases are skipped and not failed.
  bool ok = t::MakeCertificates(dir);
  std::string Cert() const { return dir.path() + "/leaf.pem"; }
  std::string Key() const { return dir.path() + "/leaf.key"; }
};

// The static is built at the first call and kept until the process ends, so the tests share one
// authority and its files stay in place for the peers.
const Certificates& Certs() {
  static const Certificates c;
  return c;
}

// The names become part of the test names, which is why they hold only letters and digits and must
// be unique.
const Case kCases[] = {
    {"SsServerAes128", "ss-server", "shadowsocks", "aes-128-gcm"},
    {"SsServerAes256", "ss-server", "shadowsocks", "aes-256-gcm"},
    {"SsServerChacha", "ss-server", "shadowsocks", "chacha20-ietf-poly1305"},
    {"V2rayShadowsocksAes256", "v2ray", "shadowsocks", "aes-256-gcm"},
    {"V2rayShadowsocksChacha", "v2ray", "shadowsocks", "chacha20-ietf-poly1305"},
    {"VmessAes128", "v2ray", "vmess", "aes-128-gcm"},
    {"VmessChacha", "v2ray", "vmess", "chacha20-poly1305"},
    {"VmessNone", "v2ray", "vmess", "none"},
    {"VmessAuto", "v2ray", "vmess", "auto"},
    {"VmessWebSocket", "v2ray", "vmess", "aes-128-gcm", "ws"},
    {"VmessTls", "v2ray", "vmess", "aes-128-gcm", "tcp", true},
    {"VmessWebSocketTls", "v2ray", "vmess", "chacha20-poly1305", "ws", true},
    {"VmessZero", "v2ray", "vmess", "zero"},
    {"VmessLegacyAes128", "v2ray", "vmess", "aes-128-gcm", "tcp", false, 4},
    {"VmessLegacyChacha", "v2ray", "vmess", "chacha20-poly1305", "tcp", false, 4},
    {"VmessLegacyNone", "v2ray", "vmess", "none", "tcp", false, 4},
    {"VmessLegacyZero", "v2ray", "vmess", "zero", "tcp", false, 4},
    {"VmessLegacyWebSocketTls", "v2ray", "vmess", "auto", "ws", true, 4},
};

// The transport of a case, on the server's side and on ours; null for raw TCP.
Json Stream(const Case& c, bool server, const std::string& serverName = "localhost") {
  // Null stands for leaving streamSettings out, and the callers test for it before they add the
  // member.
  if (std::string_view(c.network) == "tcp" && !c.tls) return nullptr;
  if (server)
    return t::ServerStream(c.network, c.tls ? Certs().Cert() : "", c.tls ? Certs().Key() : "",
                           "/vm");
  // Our side must mirror the server's: the same network and, for WebSocket, the same path "/vm".
  Json st = {{"network", c.network}};
  if (std::string_view(c.network) == "ws") st["wsSettings"] = {{"path", "/vm"}};
  if (c.tls) {
    st["security"] = "tls";
    st["tlsSettings"] = {{"serverName", serverName}};
  }
  return st;
}

// A peer that speaks just the case's method, with the secret that the outbound "p" also uses. For
// v2ray the configuration is written only once the port is known, hence the callback.
std::unique_ptr<t::Peer> StartPeer(const t::TempDir& dir, const Case& c) {
  if (std::string_view(c.peer) == "ss-server") return t::StartSsServer(dir, c.method, kPassword);
  std::vector<int> ports;
  return t::StartV2ray(
      dir, "v2ray", 1,
      [&](const std::vector<int>& p) {
        Json in = {{"listen", "127.0.0.1"}, {"port", p[0]}, {"protocol", c.protocol}};
        // The shadowsocks inbound has to list udp as well as tcp, or the datagram test would get
        // no echo.
        if (std::string_view(c.protocol) == "vmess")
          in["settings"] = {{"clients", Json::array({{{"id", kId}, {"alterId", c.alterId}}})}};
        else
          in["settings"] = {{"method", c.method}, {"password", kPassword}, {"network", "tcp,udp"}};
        if (Json st = Stream(c, true); !st.is_null()) in["streamSettings"] = st;
        return Json::array({in});
      },
      &ports);
}

// With wrong set, only the password or the id changes. Address, port and method stay right, so a
// failure can be put down to the secret.
Json Settings(const Case& c, const std::string& tag, int port, bool wrong) {
  if (std::string_view(c.protocol) == "shadowsocks")
    return {{"tag", tag},
            {"protocol", "shadowsocks"},
            {"settings",
             {{"servers", Json::array({{{"address", "127.0.0.1"},
                                        {"port", port},
                                        {"method", c.method},
                                        {"password", wrong ? "wrong" : kPassword}}})}}}};
  return {{"tag", tag},
          {"protocol", "vmess"},
          {"settings",
           {{"vnext", Json::array({{{"address", "127.0.0.1"},
                                    {"port", port},
                                    {"users", Json::array({{{"id", wrong ? kOtherId : kId},
                                                            {"alterId", c.alterId},
                                                            {"security", c.method}}})}}})}}}};
}

// The name the client expects in the certificate can be set apart from the rest, which lets a test
// ask for one that the certificate does not hold.
Json Outbound(const Case& c, const std::string& tag, int port, bool wrong,
              const std::string& serverName = "localhost") {
  Json ob = Settings(c, tag, port, wrong);
  if (Json st = Stream(c, false, serverName); !st.is_null()) ob["streamSettings"] = st;
  return ob;
}

// Each test gets a fresh peer in a fresh directory, so its log and its connections belong to that
// test alone.
class Interop : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    const Case& c = GetParam();
    std::string bin =
        std::string_view(c.peer) == "ss-server" ? "/usr/bin/ss-server" : "/usr/bin/v2ray";
    // A skip in SetUp also keeps the test body from running, so peer_ is not used while it is
    // still null.
    if (!std::filesystem::exists(bin))
      GTEST_SKIP() << bin << " is missing (scripts/install-deps installs it)";
    if (c.tls && !Certs().ok) GTEST_SKIP() << "openssl could not make the test certificates";
    peer_ = StartPeer(dir_, c);
    ASSERT_TRUE(peer_) << c.peer << " did not start";
  }
  // Two outbounds to the same server: "p" with the right secret and "bad" with a wrong one.
  // Members of extra are merged in at the top level.
  Json Config(Json extra = Json::object()) {
    Json cfg = {{"outbounds", Json::array({Outbound(GetParam(), "p", peer_->port(), false),
                                           Outbound(GetParam(), "bad", peer_->port(), true)})}};
    cfg.update(extra);
    return cfg;
  }
  // Declared before peer_ and so destroyed after it: the peer is gone before the directory with
  // its files is removed.
  t::TempDir dir_;
  std::unique_ptr<t::Peer> peer_;
};

TEST_P(Interop, DownloadsAndEchoesStreams) {
  // 8 MiB is far more than one chunk or one socket buffer holds, so the download runs through many
  // chunks and partial reads.
  auto dl = t::DownloadServer(8 << 20);
  auto echo = t::EchoServer();
  auto in = Instance::Start(Config().dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 60s);

  auto c = (*in)->DialVia(ctx, "p", "tcp", dl->addr());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(t::ExpectDownload(ctx, **c, 8 << 20), "") << peer_->Log();

  // Both directions at once, with a name for the destination.
  auto e = (*in)->DialVia(ctx, "p", "tcp", "localhost:" + std::to_string(echo->port()));
  ASSERT_TRUE(e.has_value()) << e.error().Text();
  EXPECT_EQ(t::ExpectEcho(ctx, **e, 1 << 20), "");
  cancel();
}

// A program that sends its request, ends its sending side and waits for the
// answer: the end crosses the server, the answer and the server's end come
// back. A deadline guards against a hang; it is not what is measured.
TEST_P(Interop, HalfCloseCrossesTheServer) {
  if (std::string_view(GetParam().peer) == "ss-server")
    GTEST_SKIP() << "ss-server ends both directions at the client's end (it has no half-close); "
                    "v2ray's shadowsocks shows ours";
  auto echo = t::EchoServer();
  auto in = Instance::Start(Config().dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  auto c = (*in)->DialVia(ctx, "p", "tcp", echo->addr());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // 100000 bytes need several chunks, so the end of the sending side has to arrive after all of
  // them and not cut any off.
  EXPECT_EQ(t::ExpectHalfClose(ctx, **c, 100000), "") << peer_->Log();
  cancel();
}

TEST_P(Interop, EchoesDatagrams) {
  t::UdpEcho echo;
  // The configuration is only loaded, not started: the test takes the outbound itself and asks it
  // for the association, with no router in between.
  auto cfg = Load(Config().dump());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  Dest to = *ParseDest("tcp", "127.0.0.1:" + std::to_string(echo.port()));
  auto pc = (*cfg)->Find("p")->impl->ListenPacket(ctx, to);
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  // From a single byte up to 1400, which still fits a usual Ethernet frame with address, salt and
  // tag added.
  EXPECT_EQ(t::ExpectDatagramEcho(ctx, **pc, to, {1, 512, 1400}), "") << peer_->Log();
  (*pc)->Close();
  cancel();
}

TEST_P(Interop, WrongSecretFailsCleanly) {
  auto echo = t::EchoServer();
  auto in = Instance::Start(Config().dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  // Servers that hold a stranger's connection silent are cut off by the context.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 6s);
  // The dial must succeed with a wrong secret too, since nothing is read from the server at that
  // point. The failure belongs to the read below.
  auto c = (*in)->DialVia(ctx, "bad", "tcp", echo->addr());
  ASSERT_TRUE(c.has_value()) << c.error().Text();  // the server cannot tell us before it reads
  (void)(*c)->Write(ctx, Pattern(600));
  char buf[4096];
  auto r = (*c)->Read(ctx, buf, sizeof buf);
  ASSERT_FALSE(r.has_value()) << "read " << *r << " bytes with a wrong secret";
  // Whether the server closes, sends something or stays silent until the context ends, the error
  // must name the protocol.
  EXPECT_NE(r.error().Text().find(GetParam().protocol), std::string::npos) << r.error().Text();
  // The echo server saw no connection, so the peer did not forward anything for the wrong secret.
  EXPECT_EQ(echo->accepted(), 0);
  cancel();
}

TEST_P(Interop, ObservatoryProbesThroughTheOutbound) {
  auto ok = t::HttpEndpoint(204);
  Json extra = {{"observatory",
                 {{"subjectSelector", {"p", "bad"}},
                  {"probeUrl", "http://" + ok->addr() + "/generate_204"},
                  {"probeInterval", "5s"}}}};
  auto in = Instance::Start(Config(extra).dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  std::vector<OutboundStatus> st;
  // Waits for the first round of probes, at most 1500 times 20 ms or 30 seconds, and goes on as
  // soon as there is a result.
  for (int i = 0; i < 1500 && st.empty(); i++) {
    std::this_thread::sleep_for(20ms);
    st = *(*in)->Observe();
  }
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].tag, "p");
  // Both outbounds reach the same server, so the difference between alive and not alive comes from
  // the secret alone. It shows that a probe needs an answer and not just a connection.
  EXPECT_TRUE(st[0].alive) << st[0].lastError;
  EXPECT_GE(st[0].delayMs, 0);
  EXPECT_EQ(st[1].tag, "bad");
  EXPECT_FALSE(st[1].alive);
  EXPECT_FALSE(st[1].lastError.empty());
  EXPECT_FALSE((*in)->Close());
}

// Adds nothing to the fixture. A suite of its own can be given just the TLS cases, while Interop
// runs with all of them.
class InteropTls : public Interop {};

TEST_P(InteropTls, RefusesACertificateForAnotherName) {
  Json cfg = {{"outbounds",
               Json::array({Outbound(GetParam(), "p", peer_->port(), false, "other.example")})}};
  auto in = Instance::Start(cfg.dump());
  ASSERT_TRUE(in.has_value()) << in.error().Text();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20s);
  auto c = (*in)->DialVia(ctx, "p", "tcp", "127.0.0.1:9");
  // Unlike a wrong secret, this fails in the dial, because the TLS handshake is part of it. The
  // destination on port 9 is never asked for.
  ASSERT_FALSE(c.has_value());
  EXPECT_NE(c.error().Text().find("certificate"), std::string::npos) << c.error().Text();
  cancel();
}

INSTANTIATE_TEST_SUITE_P(Peers, Interop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });
// The list is filtered from kCases, so a new row with tls set joins this suite by itself. The
// vector is returned by value, and ValuesIn keeps its own copy of the cases.
INSTANTIATE_TEST_SUITE_P(Peers, InteropTls, ::testing::ValuesIn([] {
                           std::vector<Case> out;
                           for (const Case& c : kCases)
                             if (c.tls) out.push_back(c);
                           return out;
                         }()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
}  // namespace stavel::core
