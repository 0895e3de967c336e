// The pieces of the QUIC sniffer that tests check against published values.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace stavel::core {

// The client's Initial packet protection keys of QUIC v1.
struct QuicInitialKeys {
  std::array<uint8_t, 16> key{}, hp{};
  std::array<uint8_t, 12> iv{};
};

// Derives them from the client's first destination connection ID.
bool DeriveInitialKeys(std::string_view dcid, QuicInitialKeys* k);

}  // namespace stavel::core
