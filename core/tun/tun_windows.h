// The Wintun adapter behind TunDevice. Wintun's DLL is loaded at run time
// from the program's own folder and its functions are looked up by name;
// the adapter runs over a table of them, so tests drive it with fakes (Wine
// has no Wintun driver).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/internal.h"
#include "core/tun/tun.h"
#include "internal/base/error.h"

namespace stavel::core {

// The part of Wintun's interface that the adapter uses, declared from its
// documented calls. Handles are opaque; every function is WINAPI.
struct WintunApi {
  using Adapter = void*;
  using Session = void*;
  using Guid = std::array<uint8_t, 16>;  // memory order
  Adapter(__stdcall* CreateAdapter)(const wchar_t* name, const wchar_t* tunnel_type,
                                    const Guid* requested);
  void(__stdcall* CloseAdapter)(Adapter a);
  Session(__stdcall* StartSession)(Adapter a, uint32_t capacity);
  void(__stdcall* EndSession)(Session s);
  void*(__stdcall* GetReadWaitEvent)(Session s);
  // Null with the thread's last error set: ERROR_NO_MORE_ITEMS when the ring
  // is empty, ERROR_HANDLE_EOF when the adapter is going away.
  uint8_t*(__stdcall* ReceivePacket)(Session s, uint32_t* size);
  void(__stdcall* ReleaseReceivePacket)(Session s, const uint8_t* packet);
  // Null with ERROR_BUFFER_OVERFLOW when the ring is full.
  uint8_t*(__stdcall* AllocateSendPacket)(Session s, uint32_t size);
  void(__stdcall* SendPacket)(Session s, const uint8_t* packet);
};

// The DLL's functions, loaded once per process; fails when wintun.dll is not
// beside the program or lacks a function.
base::Result<const WintunApi*> LoadWintun();

// Creates the adapter named t.name, with the GUID the network setup finds it
// by, and starts its session. The adapter goes away with the device.
base::Result<std::unique_ptr<TunDevice>> OpenWintun(const WintunApi& api, const TunCfg& t);

}  // namespace stavel::core
