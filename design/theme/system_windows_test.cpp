// The dark-mode value read from the registry. HKEY_CURRENT_USER is pointed at
// a scratch key for the test, so the user's own setting is never touched.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "design/theme/theme.h"
#include "internal/base/scratch_registry_windows.h"

namespace stavel::theme {
namespace {

constexpr wchar_t kPersonalize[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";

class DarkModeRegistry : public base::ScratchUserKey {
 protected:
  DarkModeRegistry() : ScratchUserKey(L"theme") {}
  void Set(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kPersonalize, 0, nullptr, 0, KEY_SET_VALUE,
                              nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
};

TEST_F(DarkModeRegistry, ValueDecidesAndAnythingElseIsLight) {
  EXPECT_FALSE(detail::readSystemDark()) << "no value at all";
  DWORD dark = 0, light = 1;
  Set(L"AppsUseLightTheme", REG_DWORD, &dark, sizeof dark);
  EXPECT_TRUE(detail::readSystemDark());
  Set(L"AppsUseLightTheme", REG_DWORD, &light, sizeof light);
  EXPECT_FALSE(detail::readSystemDark());
  // A value of the wrong type is not a choice of dark.
  Set(L"AppsUseLightTheme", REG_SZ, L"0", 4);
  EXPECT_FALSE(detail::readSystemDark());
}

}  // namespace
}  // namespace stavel::theme
