// The Windows helpers against the real registry, pipes and shell of the
// system (Wine's in CI). HKEY_CURRENT_USER is pointed at a scratch key, so
// the user's own Run key is never touched.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "internal/base/file.h"
#include "internal/base/scratch_registry_windows.h"
#include "internal/base/wide.h"
#include "internal/osutil/osutil.h"

namespace stavel::osutil {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kRun[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

class RunKey : public base::ScratchUserKey {
 protected:
  RunKey() : ScratchUserKey(L"osutil") {}
  std::wstring Data() {
    wchar_t buf[1024];
    DWORD size = sizeof buf;
    if (RegGetValueW(HKEY_CURRENT_USER, kRun, L"Orvane Stavel", RRF_RT_REG_SZ, nullptr, buf,
                     &size) != ERROR_SUCCESS) {
      return L"<none>";
    }
    return buf;
  }
};

// FileProtocolHandler would run these; they never reach it.
TEST(OpenURL, RefusesWhatIsNotAWebAddress) {
  for (const char* a : {"file:///C:/windows/system32/winver.exe", "C:\\windows\\notepad.exe",
                        "\\\\localhost\\c$\\windows\\notepad.exe", "ms-settings:network"}) {
    base::Error e = OpenURL(a);
    ASSERT_TRUE(e) << a;
    EXPECT_NE(e.Text().find("not a web address"), std::string::npos) << e.Text();
  }
}

TEST_F(RunKey, WrittenReadBackAndRemoved) {
  EXPECT_FALSE(Autostart());
  EXPECT_FALSE(SetAutostart(false)) << "turning off what is not there succeeds";
  ASSERT_FALSE(SetAutostart(true));
  EXPECT_TRUE(Autostart());
  auto exe = base::Executable();
  ASSERT_TRUE(exe);
  EXPECT_EQ(Data(), L"\"" + base::Widen(*exe) + L"\" -hidden");
  ASSERT_FALSE(SetAutostart(false));
  EXPECT_FALSE(Autostart());
  EXPECT_EQ(Data(), L"<none>");
}

TEST_F(RunKey, ValueOfAnotherTypeIsNoAutostart) {
  HKEY k;
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, kRun, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  DWORD one = 1;
  RegSetValueExW(k, L"Orvane Stavel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  RegCloseKey(k);
  EXPECT_FALSE(Autostart());
}

TEST(SingleInstance, SecondStartWakesTheFirst) {
  std::string name = "orvane-stavel-test-" + std::to_string(GetCurrentProcessId());
  std::atomic<int> woken{0};
  ASSERT_TRUE(detail::single(name, [&] { ++woken; }));
  EXPECT_FALSE(detail::single(name, [] { ADD_FAILURE() << "a second guard started"; }));
  EXPECT_FALSE(detail::single(name, [] {}));
  for (int i = 0; i < 400 && woken < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(woken, 2);
  detail::stopSingle();
  // With the first gone, the name is free for a new first instance.
  EXPECT_TRUE(detail::single(name, [] {}));
  detail::stopSingle();
}

TEST(SingleInstance, NameCarriesTheUsersSid) {
  std::string n = detail::singleName();
  EXPECT_EQ(n.rfind("orvane-stavel-gui-S-1-", 0), 0u) << n;
}

TEST(StartService, MissingProgramIsTheShellsErrorNotACancel) {
  base::Error e = detail::startService(base::Context(), "C:\\no\\such\\folder\\staveld.exe");
  ASSERT_TRUE(e);
  EXPECT_FALSE(Is(e, ErrCancelled));
  EXPECT_NE(e.Text().find("staveld.exe"), std::string::npos) << e.Text();
}

}  // namespace
}  // namespace stavel::osutil
