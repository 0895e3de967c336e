// The Windows seal: the system's data protection under the service's own
// account (the local system account), so that only that account on this
// computer can open the stored session.
#include <windows.h>
// After windows.h:
#include <wincrypt.h>

#include <string>

#include "internal/base/crypto.h"
#include "internal/base/wide.h"
#include "internal/daemon/seal.h"

namespace stavel::daemon {

namespace {

base::Error systemError(const char* what) {
  return base::Errorf("%s: %s", what, base::SystemMessage(GetLastError()));
}

DATA_BLOB blobOf(std::string_view s) {
  DATA_BLOB b{};
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

}  // namespace

// The machine key of the Linux seal has no counterpart here: dir is unused.
base::Result<std::string> seal(std::string_view plain, const std::string&) {
  DATA_BLOB in = blobOf(plain), out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return base::Unexpected(systemError("seal"));
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return std::string(kSealPrefix) + base::Base64Encode(sealed);
}

base::Result<std::string> unseal(std::string_view text, const std::string&) {
  if (!text.starts_with(kSealPrefix)) {
    return base::Unexpected(base::Error::New("unseal: not a sealed session"));
  }
  auto raw = base::Base64Decode(text.substr(kSealPrefix.size()));
  if (!raw) return base::Unexpected(base::Errorf("unseal: %w", raw.error()));
  DATA_BLOB in = blobOf(*raw), out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out))
    return base::Unexpected(systemError("unseal"));
  std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  return plain;
}

}  // namespace stavel::daemon
