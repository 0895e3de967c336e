// Sealing the stored session. The stored form is "dpapi:" followed by the
// standard Base64 (with padding) of the protected bytes on every platform.
// Windows protects with the system's data protection for the service's
// account; Linux seals with AES-256-GCM under a random machine key kept
// (0600) in the state folder.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace stavel::daemon {

inline constexpr std::string_view kSealPrefix = "dpapi:";
// The machine key's file name in the state folder (Linux only).
inline constexpr const char* kSealKeyFile = "seal.key";

// dir is the state folder that holds the machine key where one is needed;
// empty means StateDir(). seal makes the key when it is missing; unseal never
// does.
base::Result<std::string> seal(std::string_view plain, const std::string& dir = {});
base::Result<std::string> unseal(std::string_view text, const std::string& dir = {});

}  // namespace stavel::daemon
