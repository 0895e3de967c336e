// The TUN inbound's device on Windows: a Wintun adapter and its session's
// two rings of packets. Wintun has no offloads: the inbound finishes every
// packet itself.
#include "core/tun/tun_windows.h"

#include <windows.h>

#include <cstring>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/base/wide.h"
#include "internal/netcfg/adapter.h"

namespace stavel::core {
namespace {

// Between Wintun's smallest (128 KiB) and largest (64 MiB) ring, a power of
// two: room for about two thousand full-size packets each way.
constexpr uint32_t kRingCapacity = 4 << 20;
constexpr size_t kMaxPacket = 0xffff;

class WintunDevice : public TunDevice {
 public:
  WintunDevice(const WintunApi& api, WintunApi::Adapter a, WintunApi::Session s, int mtu)
      : api_(api), adapter_(a), session_(s), event_(api.GetReadWaitEvent(s)), mtu_(mtu) {}
  ~WintunDevice() override {
    api_.EndSession(session_);
    api_.CloseAdapter(adapter_);
  }
  TunHandle WaitHandle() const override { return event_; }
  bool Offloads() const override { return false; }
  int Mtu() const override { return mtu_; }

  base::Result<size_t> Read(char* buf, size_t n) override {
    uint32_t size = 0;
    uint8_t* p = api_.ReceivePacket(session_, &size);
    if (!p) {
      DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_ITEMS) return size_t{0};
      return base::Unexpected(base::Error::New("tun read: " + base::SystemMessage(err)));
    }
    size_t k = std::min<size_t>(size, n);
    std::memcpy(buf, p, k);
    api_.ReleaseReceivePacket(session_, p);
    return k;
  }

  base::Error Write(std::span<const std::string_view> parts, const TxOffload&) override {
    size_t total = 0;
    for (std::string_view p : parts) total += p.size();
    if (total == 0 || total > kMaxPacket)
      return base::Error::New(base::Sprintf("tun write: a packet of %d bytes", total));
    uint8_t* out = api_.AllocateSendPacket(session_, static_cast<uint32_t>(total));
    if (!out) {
      DWORD err = GetLastError();
      // A full ring drops the packet, as a link would.
      if (err == ERROR_BUFFER_OVERFLOW) return {};
      return base::Error::New("tun write: " + base::SystemMessage(err));
    }
    size_t at = 0;
    for (std::string_view p : parts) {
      std::memcpy(out + at, p.data(), p.size());
      at += p.size();
    }
    api_.SendPacket(session_, out);
    return {};
  }

 private:
  const WintunApi& api_;
  WintunApi::Adapter adapter_;
  WintunApi::Session session_;
  void* event_;
  int mtu_;
};

}  // namespace

base::Result<const WintunApi*> LoadWintun() {
  static std::once_flag once;
  static WintunApi api;
  static base::Error failed;
  std::call_once(once, [] {
    // The program's own folder and System32, for the library and for its
    // own imports alike (with the first flag alone its imports were looked
    // for beside the program only); the current folder and PATH never.
    HMODULE dll = LoadLibraryExW(
        L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!dll) {
      failed =
          base::Error::New("wintun.dll beside the program: " + base::SystemMessage(GetLastError()));
      return;
    }
    auto look = [&](auto& fn, const char* name) {
      FARPROC p = GetProcAddress(dll, name);
      if (!p && !failed) failed = base::Errorf("wintun.dll has no %s", name);
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(p));
    };
    look(api.CreateAdapter, "WintunCreateAdapter");
    look(api.CloseAdapter, "WintunCloseAdapter");
    look(api.StartSession, "WintunStartSession");
    look(api.EndSession, "WintunEndSession");
    look(api.GetReadWaitEvent, "WintunGetReadWaitEvent");
    look(api.ReceivePacket, "WintunReceivePacket");
    look(api.ReleaseReceivePacket, "WintunReleaseReceivePacket");
    look(api.AllocateSendPacket, "WintunAllocateSendPacket");
    look(api.SendPacket, "WintunSendPacket");
    // The DLL stays loaded for the process's life, as the table points into it.
  });
  if (failed) return base::Unexpected(failed);
  return &api;
}

base::Result<std::unique_ptr<TunDevice>> OpenWintun(const WintunApi& api, const TunCfg& t) {
  auto fail = [&](std::string_view what, DWORD err) {
    std::string hint =
        err == ERROR_ACCESS_DENIED ? " (creating the adapter needs an administrator)" : "";
    return base::Unexpected(base::Error::New(
        base::Sprintf("tun %s: %s: %s%s", t.name, what, base::SystemMessage(err), hint)));
  };
  std::wstring name = base::Widen(t.name);
  WintunApi::Guid guid = netcfg::AdapterGUID(t.name);
  WintunApi::Adapter a = api.CreateAdapter(name.c_str(), name.c_str(), &guid);
  if (!a) return fail("create", GetLastError());
  WintunApi::Session s = api.StartSession(a, kRingCapacity);
  if (!s) {
    DWORD err = GetLastError();
    api.CloseAdapter(a);
    return fail("start session", err);
  }
  return std::unique_ptr<TunDevice>(std::make_unique<WintunDevice>(api, a, s, t.mtu));
}

base::Result<std::unique_ptr<TunDevice>> OpenTun(const TunCfg& t) {
  auto api = LoadWintun();
  if (!api) return base::Unexpected(base::Errorf("tun %s: %w", t.name, api.error()));
  return OpenWintun(**api, t);
}

base::Result<std::unique_ptr<TunWaker>> TunWaker::Open() {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!ev)
    return base::Unexpected(
        base::Error::New("CreateEvent: " + base::SystemMessage(GetLastError())));
  return std::unique_ptr<TunWaker>(new TunWaker(ev));
}

TunWaker::~TunWaker() { CloseHandle(own_); }

void TunWaker::Wake() { SetEvent(own_); }

base::Result<bool> TunWaker::Wait(TunHandle dev, int timeout_ms) {
  // The device first: with both signalled the lower one is taken, and a
  // stream of wakes must not keep the packets waiting (the wake stays set
  // for the next round).
  HANDLE hs[2] = {dev, own_};
  DWORD w = dev ? WaitForMultipleObjects(2, hs, FALSE, static_cast<DWORD>(timeout_ms))
                : WaitForSingleObject(own_, static_cast<DWORD>(timeout_ms));
  if (w == WAIT_FAILED)
    return base::Unexpected(base::Error::New("wait: " + base::SystemMessage(GetLastError())));
  return dev && w == WAIT_OBJECT_0;
}

}  // namespace stavel::core
