// The Wintun adapter over a fake DLL (Wine has no Wintun driver), and the
// inbound's stack thread sleeping on the adapter's event.
#include "core/tun/tun_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/transport/sock.h"
#include "core/tun/inbound.h"
#include "core/tun/packet.h"
#include "internal/netcfg/adapter.h"

namespace stavel::core {
namespace {

// One adapter's state, as the fake DLL keeps it.
struct Fake {
  std::mutex mu;
  std::wstring name, type;
  WintunApi::Guid guid{};
  DWORD create_error = 0, session_error = 0;
  bool eof = false, full = false;
  std::deque<std::string> rx;      // packets for the core to read
  std::vector<std::string> tx;     // packets the core wrote
  std::vector<std::string> calls;  // the order of the calls that end things
  int held = 0;                    // received packets not yet released
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ~Fake() { CloseHandle(event); }
};
Fake* g_fake = nullptr;
int g_session;  // the session handle's target

WintunApi FakeApi() {
  WintunApi api{};
  api.CreateAdapter = [](const wchar_t* name, const wchar_t* type,
                         const WintunApi::Guid* guid) -> WintunApi::Adapter {
    if (g_fake->create_error) {
      SetLastError(g_fake->create_error);
      return nullptr;
    }
    g_fake->name = name;
    g_fake->type = type;
    g_fake->guid = *guid;
    return g_fake;
  };
  api.CloseAdapter = [](WintunApi::Adapter) { g_fake->calls.push_back("close adapter"); };
  api.StartSession = [](WintunApi::Adapter, uint32_t capacity) -> WintunApi::Session {
    // Wintun takes a power of two from 128 KiB to 64 MiB.
    bool ok = capacity >= 0x20000 && capacity <= 0x4000000 && (capacity & (capacity - 1)) == 0;
    if (g_fake->session_error || !ok) {
      SetLastError(ok ? g_fake->session_error : ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return &g_session;
  };
  api.EndSession = [](WintunApi::Session) { g_fake->calls.push_back("end session"); };
  api.GetReadWaitEvent = [](WintunApi::Session) -> void* { return g_fake->event; };
  api.ReceivePacket = [](WintunApi::Session, uint32_t* size) -> uint8_t* {
    std::lock_guard l(g_fake->mu);
    if (g_fake->eof || g_fake->rx.empty()) {
      SetLastError(g_fake->eof ? ERROR_HANDLE_EOF : ERROR_NO_MORE_ITEMS);
      return nullptr;
    }
    auto* p = new std::string(std::move(g_fake->rx.front()));
    g_fake->rx.pop_front();
    g_fake->held++;
    *size = static_cast<uint32_t>(p->size());
    // The packet's bytes are the string's; its address is found again on release.
    auto* mem = new uint8_t[p->size() + sizeof p];
    std::memcpy(mem, &p, sizeof p);
    std::memcpy(mem + sizeof p, p->data(), p->size());
    return mem + sizeof p;
  };
  api.ReleaseReceivePacket = [](WintunApi::Session, const uint8_t* pkt) {
    std::lock_guard l(g_fake->mu);
    const uint8_t* mem = pkt - sizeof(std::string*);
    std::string* p;
    std::memcpy(&p, mem, sizeof p);
    delete p;
    delete[] mem;
    g_fake->held--;
  };
  api.AllocateSendPacket = [](WintunApi::Session, uint32_t size) -> uint8_t* {
    std::lock_guard l(g_fake->mu);
    if (g_fake->full) {
      SetLastError(ERROR_BUFFER_OVERFLOW);
      return nullptr;
    }
    auto* mem = new uint8_t[size + 4];
    std::memcpy(mem, &size, 4);
    return mem + 4;
  };
  api.SendPacket = [](WintunApi::Session, const uint8_t* pkt) {
    std::lock_guard l(g_fake->mu);
    uint32_t size;
    std::memcpy(&size, pkt - 4, 4);
    g_fake->tx.emplace_back(reinterpret_cast<const char*>(pkt), size);
    delete[](pkt - 4);
  };
  return api;
}

struct WintunTest : ::testing::Test {
  Fake fake;
  WintunApi api = FakeApi();
  TunCfg cfg;
  WintunTest() {
    g_fake = &fake;
    cfg.tag = "tun";
    cfg.name = "Orvane Stavel";
  }
  ~WintunTest() override { g_fake = nullptr; }
};

TEST_F(WintunTest, MakesTheAdapterTheNetworkSetupFindsAndRemovesIt) {
  {
    auto dev = OpenWintun(api, cfg);
    ASSERT_TRUE(dev) << dev.error().Text();
    EXPECT_EQ(fake.name, L"Orvane Stavel");
    EXPECT_EQ(fake.guid, netcfg::AdapterGUID("Orvane Stavel"));
    EXPECT_EQ((*dev)->WaitHandle(), fake.event);
    EXPECT_FALSE((*dev)->Offloads()) << "Wintun finishes no checksum or segment";
    EXPECT_EQ((*dev)->Mtu(), 1500);
    EXPECT_TRUE(fake.calls.empty());
  }
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"end session", "close adapter"}));
}

TEST_F(WintunTest, FailuresToCreateAreTold) {
  fake.create_error = ERROR_ACCESS_DENIED;
  auto dev = OpenWintun(api, cfg);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().Text().find("tun Orvane Stavel: create: "), std::string::npos)
      << dev.error().Text();
  EXPECT_NE(dev.error().Text().find("needs an administrator"), std::string::npos);

  // A session that does not start takes its adapter with it.
  fake.create_error = 0;
  fake.session_error = ERROR_NOT_ENOUGH_MEMORY;
  dev = OpenWintun(api, cfg);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().Text().find("start session"), std::string::npos) << dev.error().Text();
  EXPECT_EQ(fake.calls, std::vector<std::string>{"close adapter"});
}

TEST_F(WintunTest, PacketsGoInAndOutWhole) {
  auto dev = OpenWintun(api, cfg);
  ASSERT_TRUE(dev) << dev.error().Text();
  fake.rx = {"first packet", "second, cut short"};
  char buf[64];
  auto r = (*dev)->Read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "first packet");
  r = (*dev)->Read(buf, 6);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(buf, *r), "second");
  r = (*dev)->Read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u) << "an empty ring is no failure";
  EXPECT_EQ(fake.held, 0) << "every packet read is handed back";

  std::string_view parts[] = {"head", "", "er and body"};
  EXPECT_FALSE((*dev)->Write(parts, TxOffload{}));
  EXPECT_EQ(fake.tx, std::vector<std::string>{"header and body"});
  fake.full = true;
  EXPECT_FALSE((*dev)->Write(parts, TxOffload{})) << "a full ring drops, as a link would";
  EXPECT_EQ(fake.tx.size(), 1u);
  fake.full = false;
  std::string huge(70000, 'x');
  std::string_view big[] = {huge};
  EXPECT_TRUE((*dev)->Write(big, TxOffload{})) << "no IP packet is that long";

  fake.eof = true;
  r = (*dev)->Read(buf, sizeof buf);
  ASSERT_FALSE(r) << "the adapter went away";
  EXPECT_NE(r.error().Text().find("tun read: "), std::string::npos);
}

// A TCP SYN without options.
std::string Syn(uint16_t sport, uint16_t dport) {
  std::string p(40, '\0');
  p[0] = 0x45;
  p[3] = 40;
  p[8] = 64;
  p[9] = IPPROTO_TCP;
  const uint8_t src[] = {172, 19, 0, 1}, dst[] = {198, 51, 100, 10};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  uint16_t s = FoldSum(SumBytes(std::string_view(p).substr(0, 20))) ^ 0xffff;
  p[10] = static_cast<char>(s >> 8);
  p[11] = static_cast<char>(s);
  p[20] = static_cast<char>(sport >> 8);
  p[21] = static_cast<char>(sport);
  p[22] = static_cast<char>(dport >> 8);
  p[23] = static_cast<char>(dport);
  p[27] = 1;
  p[32] = 0x50;
  p[33] = 0x02;
  p[34] = p[35] = static_cast<char>(0xff);
  return p;
}

// The stack's thread sleeps on the adapter's event, which Wintun signals
// only once the ring was read empty: a burst larger than one batch is
// answered whole after a single signal.
TEST_F(WintunTest, TheInboundAnswersABurstAfterOneSignal) {
  auto dev = OpenWintun(api, cfg);
  ASSERT_TRUE(dev) << dev.error().Text();
  Outbound block;
  block.tag = "block";
  block.protocol = "blackhole";
  TunEnv env;
  env.pick = [&](FlowInfo&, bool, const Endpoint&) -> base::Result<const Outbound*> {
    return &block;
  };
  env.dial = [](base::Context, const Outbound*,
                  Dest) -> Task<base::Result<std::unique_ptr<Stream>>> {
      co_return base::Unexpected(base::Error::New("blocked"));
    };
  auto in = TunInbound::Start(cfg, std::move(*dev), env);
  ASSERT_TRUE(in) << in.error().Text();
  constexpr int kBurst = 300;
  {
    std::lock_guard l(fake.mu);
    for (int i = 0; i < kBurst; i++) fake.rx.push_back(Syn(static_cast<uint16_t>(40000 + i), 80));
  }
  SetEvent(fake.event);
  int answered = 0;
  for (int wait = 0; wait < 100 && answered < kBurst; wait++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard l(fake.mu);
    answered = 0;
    for (const std::string& p : fake.tx) {
      auto pk = ParsePacket(p);
      if (pk && pk->proto == IPPROTO_TCP && pk->tcpFlags == 0x12) answered++;
    }
  }
  EXPECT_EQ(answered, kBurst);
  in->reset();
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"end session", "close adapter"}));
}

// Wine has no wintun.dll beside the test: the adapter says what is missing.
TEST(Wintun, WithoutTheDllTheAdapterSaysSo) {
  TunCfg cfg;
  cfg.name = "Orvane Stavel";
  auto dev = OpenTun(cfg);
  ASSERT_FALSE(dev);
  EXPECT_NE(dev.error().Text().find("tun Orvane Stavel: wintun.dll"), std::string::npos)
      << dev.error().Text();
}

TEST(TunWaker, AWakeEndsTheNextSleepAndTheDeviceIsTold) {
  auto w = TunWaker::Open();
  ASSERT_TRUE(w) << w.error().Text();
  HANDLE dev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto r = (*w)->Wait(dev, 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  (*w)->Wake();
  auto t0 = std::chrono::steady_clock::now();
  r = (*w)->Wait(dev, 10000);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "woken, no packets";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  SetEvent(dev);
  (*w)->Wake();
  r = (*w)->Wait(dev, 10000);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << "packets are told before a wake";
  r = (*w)->Wait(kNoTunHandle, 10000);
  ASSERT_TRUE(r) << "the wake is still there for the next round";
  EXPECT_FALSE(*r);
  CloseHandle(dev);
}

}  // namespace
}  // namespace stavel::core
