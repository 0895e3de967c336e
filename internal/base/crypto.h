// Digests and sealing (OpenSSL underneath), in a target of their own so that
// programs that need neither do not link the library. The encodings and the
// random source come with them for the callers that use both.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace stavel::base {

std::array<uint8_t, 32> Sha256(std::string_view data);
std::array<uint8_t, 16> Md5(std::string_view data);

// AES-256-GCM: nonce(12) || ciphertext || tag(16).
Result<std::string> SealAESGCM(std::string_view key32, std::string_view plain);
Result<std::string> OpenAESGCM(std::string_view key32, std::string_view sealed);

}  // namespace stavel::base
