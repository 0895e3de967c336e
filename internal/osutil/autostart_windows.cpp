// Start at sign-in through the current user's Run key.
#include <windows.h>

#include "internal/base/file.h"
#include "internal/base/wide.h"
#include "internal/osutil/osutil.h"

namespace stavel::osutil {

namespace {

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kValue[] = L"Orvane Stavel";

base::Error regError(std::string_view op, LSTATUS rc) {
  return base::Errorf("%s: %s", op, base::SystemMessage(static_cast<unsigned long>(rc)));
}

}  // namespace

bool Autostart() {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) {
    return false;
  }
  DWORD size = 0;
  LSTATUS rc = RegGetValueW(k, nullptr, kValue, RRF_RT_REG_SZ, nullptr, nullptr, &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS;
}

base::Error SetAutostart(bool on) {
  HKEY k;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               &k, nullptr);
  if (rc != ERROR_SUCCESS) return regError("open Run key", rc);
  base::Error err;
  if (on) {
    auto exe = base::Executable();
    if (!exe) {
      err = exe.error();
    } else {
      std::wstring data = L"\"" + base::Widen(*exe) + L"\" -hidden";
      rc = RegSetValueExW(k, kValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
      if (rc != ERROR_SUCCESS) err = regError("write Run value", rc);
    }
  } else {
    rc = RegDeleteValueW(k, kValue);
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) err = regError("delete Run value", rc);
  }
  RegCloseKey(k);
  return err;
}

}  // namespace stavel::osutil
