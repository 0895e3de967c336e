// What the service tests ask of the service manager that Wine's sc cannot:
//   service_probe query NAME   prints "state=N start=N exit=N specific=N"
//                              (exit code 2 when the service does not exist)
//   service_probe demand NAME  sets the start type to manual
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

struct scHandle {
  SC_HANDLE h = nullptr;
  ~scHandle() {
    if (h) CloseServiceHandle(h);
  }
};

int fail(const char* what) {
  std::fprintf(stderr, "service_probe: %s: error %lu\n", what, GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: service_probe query|demand NAME\n");
    return 2;
  }
  std::wstring word = argv[1];
  scHandle m{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!m.h) return fail("open the service manager");
  scHandle s{OpenServiceW(m.h, argv[2], SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG |
                                             SERVICE_CHANGE_CONFIG)};
  if (!s.h) return GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? 2 : fail("open the service");
  if (word == L"demand") {
    if (!ChangeServiceConfigW(s.h, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
      return fail("change the start type");
    return 0;
  }
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(s.h, &st)) return fail("query the status");
  DWORD need = 0;
  QueryServiceConfigW(s.h, nullptr, 0, &need);
  auto buf = std::make_unique<char[]>(need ? need : 1);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.get());
  if (!QueryServiceConfigW(s.h, cfg, need, &need)) return fail("query the configuration");
  std::printf("state=%lu start=%lu exit=%lu specific=%lu\n", st.dwCurrentState, cfg->dwStartType,
              st.dwWin32ExitCode, st.dwServiceSpecificExitCode);
  return 0;
}
