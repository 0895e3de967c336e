#include <stdlib.h>
#include <windows.h>
// After windows.h, whose types they use:
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "internal/base/file.h"
#include "internal/base/wide.h"
#include "internal/daemon/host.h"

namespace stavel::daemon {

// The wide call: the ANSI one gives the name in the system's code page,
// which mangles a name outside it.
std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = static_cast<DWORD>(std::size(buf));
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return {};
  return base::Narrow(std::wstring_view(buf, n));
}

// The C runtime's copy and the process's block alike (the core child takes
// the block), both wide: the narrow call reads value in the ANSI code page.
void setEnv(const char* name, const std::string& value) {
  _wputenv_s(base::Widen(name).c_str(), base::Widen(value).c_str());
}

namespace {

struct localFree {
  void operator()(void* p) const { LocalFree(p); }
};

std::wstring sidText(PSID sid) {
  wchar_t* s = nullptr;
  if (!ConvertSidToStringSidW(sid, &s)) return L"?";
  std::wstring out = s;
  LocalFree(s);
  return out;
}

base::Error secureOne(const std::string& dir, const std::wstring& self) {
  const std::wstring w = base::Widen(dir);
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (!self.empty() && self != L"S-1-5-18") sddl += L"(A;OICI;FA;;;" + self + L")";
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &raw,
                                                            nullptr))
    return base::Errorf("state folder %s: %s", dir, base::SystemMessage(GetLastError()));
  std::unique_ptr<void, localFree> sd(raw);
  const DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    // Made with its access list, so there is no moment without it.
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    if (CreateDirectoryW(w.c_str(), &sa)) return {};
    if (GetLastError() != ERROR_ALREADY_EXISTS)
      return base::Errorf("state folder %s: %s", dir, base::SystemMessage(GetLastError()));
  } else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return base::Errorf("state folder %s: not a folder", dir);
  } else if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    return base::Errorf(
        "state folder %s is a link to elsewhere: refused; remove it and start "
        "the service again",
        dir);
  }
  // One that was there before: only if it is ours or the administrators'.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR have = nullptr;
  if (DWORD e = GetNamedSecurityInfoW(w.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                      nullptr, nullptr, nullptr, &have))
    return base::Errorf("state folder %s: %s", dir, base::SystemMessage(e));
  std::unique_ptr<void, localFree> keep(have);
  if (!IsWellKnownSid(owner, WinLocalSystemSid) &&
      !IsWellKnownSid(owner, WinBuiltinAdministratorsSid) && sidText(owner) != self) {
    return base::Errorf(
        "state folder %s belongs to %s, not to the system, the administrators or this service: "
        "refused; remove it and start the service again",
        dir, base::Narrow(sidText(owner)));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
  if (DWORD e =
          SetNamedSecurityInfoW(const_cast<wchar_t*>(w.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr))
    return base::Errorf("state folder %s: access list: %s", dir, base::SystemMessage(e));
  return {};
}

}  // namespace

base::Error SecureStateDir(const std::string& dir, bool parent) {
  const std::wstring self = base::ProcessAccount();
  std::vector<std::string> levels;
  if (parent) {
    const size_t slash = dir.find_last_of("\\/");
    if (slash != std::string::npos && slash > 3) levels.push_back(dir.substr(0, slash));
  }
  levels.push_back(dir);
  // What lies above is the system's (ProgramData) or a test's own.
  const size_t above = levels.front().find_last_of("\\/");
  if (above != std::string::npos && above > 3) {
    if (base::Error e = base::MkdirAll(levels.front().substr(0, above))) return e;
  }
  for (const std::string& l : levels) {
    if (base::Error e = secureOne(l, self)) return e;
  }
  return {};
}

}  // namespace stavel::daemon
