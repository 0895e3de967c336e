// Test support: HKEY_CURRENT_USER pointed at a scratch key, so that a test of
// registry code never touches the user's own settings.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>

namespace stavel::base {

class ScratchUserKey : public ::testing::Test {
 protected:
  // A key of this process's own: the tests run in parallel processes that
  // share one registry, and each removes only what it made.
  explicit ScratchUserKey(std::wstring_view unit)
      : key_(L"Software\\OrvaneStavelTest\\" + std::wstring(unit) + L"-" +
             std::to_wstring(GetCurrentProcessId())) {}

  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &scratch_, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, scratch_), ERROR_SUCCESS);
  }
  void TearDown() override {
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(scratch_);
    RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
  }

 private:
  const std::wstring key_;
  HKEY scratch_ = nullptr;
};

}  // namespace stavel::base
