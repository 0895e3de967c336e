// The Windows shell of the service: the service control manager's framework,
// the service body with its status reports, the check for the TUN driver
// library, and installing, starting and removing the service.
#include <windows.h>
// After windows.h:
#include <fcntl.h>
#include <io.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cmd/staveld/service.h"
#include "internal/base/file.h"
#include "internal/base/wide.h"
#include "internal/engine/engine.h"

namespace staveld {

namespace base = stavel::base;

namespace {

constexpr const wchar_t* kName = L"OrvaneStavel";
constexpr const wchar_t* kDisplay = L"Orvane Stavel";
constexpr const char* kDescription =
    "Orvane Stavel: защищённое подключение, маршруты и вход в аккаунт";

std::wstring widen(std::string_view s) { return base::Widen(s); }

base::Error systemError(DWORD code) { return base::Error::New(base::SystemMessage(code)); }
base::Error lastError() { return systemError(GetLastError()); }

struct handle {
  SC_HANDLE h = nullptr;
  ~handle() {
    if (h) CloseServiceHandle(h);
  }
};

// ---- the service body ----------------------------------------------------------

struct body {
  bool debug = false;
  std::FILE* log = stderr;
  SERVICE_STATUS_HANDLE status = nullptr;
  // The handler thread reports it too (INTERROGATE): written and sent under
  // its own lock, never under mu.
  std::mutex statusMu;
  SERVICE_STATUS current{};
  std::mutex mu;
  std::condition_variable cv;
  bool stopRequested = false;
  int exitCode = 0;
  bool specific = false;
};
body* running = nullptr;

// A pending state's checkpoint moves on with every report, which tells the
// service manager that the start or stop is getting somewhere within its
// wait hint; any other state has none.
void report(DWORD state, DWORD accepts, DWORD wait = 0) {
  std::lock_guard l(running->statusMu);
  SERVICE_STATUS& c = running->current;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  c.dwCheckPoint = pending && c.dwCurrentState == state ? c.dwCheckPoint + 1 : (pending ? 1 : 0);
  c.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  c.dwCurrentState = state;
  c.dwControlsAccepted = accepts;
  c.dwWaitHint = wait;
  SetServiceStatus(running->status, &c);
}

// The last report: stopped, with the body's exit code.
void reportStopped(bool specific, int exitCode) {
  std::lock_guard l(running->statusMu);
  SERVICE_STATUS& c = running->current;
  c.dwCurrentState = SERVICE_STOPPED;
  c.dwControlsAccepted = 0;
  c.dwCheckPoint = 0;
  c.dwWaitHint = 0;
  if (specific) {
    c.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    c.dwServiceSpecificExitCode = static_cast<DWORD>(exitCode);
  } else {
    c.dwWin32ExitCode = static_cast<DWORD>(exitCode);
  }
  SetServiceStatus(running->status, &c);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*) {
  switch (code) {
    // Pre-shutdown comes early enough in a system shutdown for the stop's
    // teardown (routes, DNS, the adapter); the plain shutdown leaves a
    // service only a few seconds.
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_PRESHUTDOWN:
    case SERVICE_CONTROL_SHUTDOWN: {
      std::lock_guard l(running->mu);
      running->stopRequested = true;
      running->cv.notify_all();
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard l(running->statusMu);
      SetServiceStatus(running->status, &running->current);
      return NO_ERROR;
    }
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Execute: the body the framework runs; the result goes into running.
void execute() {
  report(SERVICE_START_PENDING, 0, 10000);
  if (auto err = checkWintun()) {
    std::fprintf(running->log, "%s\n", err.Text().c_str());
    std::fflush(running->log);
    running->specific = true;
    running->exitCode = 1;
    return;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto log = std::make_shared<base::Logger>();
  log->SetFile(running->log);
  log->SetLevel(running->debug ? base::Level::Debug : base::Level::Info);

  struct box {
    std::optional<base::Error> result;
  };
  auto b = std::make_shared<box>();
  body* r = running;
  std::jthread task([b, log, r, ctx = ctx] {
    base::Error err = serve(ctx, *log);
    std::lock_guard l(r->mu);
    b->result = err;
    r->cv.notify_all();
  });
  report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PRESHUTDOWN);

  std::unique_lock l(r->mu);
  r->cv.wait(l, [&] { return b->result.has_value() || r->stopRequested; });
  if (r->stopRequested) {
    l.unlock();
    report(SERVICE_STOP_PENDING, 0, 3000);
    cancel();
    l.lock();
    // In one-second steps, each reported with the next checkpoint.
    bool done = false;
    for (int i = 0; i < 10 && !done; ++i) {
      done = r->cv.wait_for(l, std::chrono::seconds(1), [&] { return b->result.has_value(); });
      if (!done) {
        l.unlock();
        report(SERVICE_STOP_PENDING, 0, 3000);
        l.lock();
      }
    }
    if (!done) {
      // The last resort: the stop ends every operation within the local
      // API's grace, so only a task that ignores its context gets here.
      log->Error("stop overran its limit, ending without waiting", {{"limit", "10s"}});
      std::fflush(r->log);
      report(SERVICE_STOPPED, 0);
      ::_exit(0);
    }
    l.unlock();
    task.join();
    r->exitCode = 0;
    return;
  }
  l.unlock();
  task.join();
  if (*b->result) {
    log->Error("exit", {{"err", *b->result}});
    r->specific = true;
    r->exitCode = 1;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  running->status = RegisterServiceCtrlHandlerExW(kName, control, nullptr);
  if (!running->status) return;
  execute();
  reportStopped(running->specific, running->exitCode);
}

// ---- the three commands -------------------------------------------------------

}  // namespace

// The service words; the entry dispatches them.
base::Error install() {
  auto exe = base::Executable();
  if (!exe) return exe.error();
  handle m{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)};
  if (!m.h) return lastError();
  if (handle s{OpenServiceW(m.h, kName, SERVICE_QUERY_STATUS)}; s.h)
    return base::Error::New("служба уже установлена");
  std::wstring path = L"\"" + widen(*exe) + L"\"";
  handle s{CreateServiceW(m.h, kName, kDisplay, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                          SERVICE_AUTO_START, SERVICE_ERROR_IGNORE, path.c_str(), nullptr, nullptr,
                          nullptr, nullptr, nullptr)};
  if (!s.h) return lastError();
  std::wstring desc = widen(kDescription);
  SERVICE_DESCRIPTIONW d{desc.data()};
  ChangeServiceConfig2W(s.h, SERVICE_CONFIG_DESCRIPTION, &d);
  SC_ACTION actions[2] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}};
  SERVICE_FAILURE_ACTIONSW fa{};
  fa.dwResetPeriod = 86400;
  fa.cActions = 2;
  fa.lpsaActions = actions;
  ChangeServiceConfig2W(s.h, SERVICE_CONFIG_FAILURE_ACTIONS, &fa);  // a failure is ignored
  if (!StartServiceW(s.h, 0, nullptr)) return lastError();
  return {};
}

base::Error start() {
  handle m{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!m.h) return lastError();
  handle s{OpenServiceW(m.h, kName, SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_START)};
  if (!s.h) return base::Error::New("служба не установлена: переустановите Orvane Stavel");
  DWORD need = 0;
  QueryServiceConfigW(s.h, nullptr, 0, &need);
  std::unique_ptr<char[]> buf(new char[need ? need : 1]);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.get());
  if (!QueryServiceConfigW(s.h, cfg, need, &need)) return lastError();
  if (cfg->dwStartType != SERVICE_AUTO_START &&
      !ChangeServiceConfigW(s.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr))
    return lastError();
  if (!StartServiceW(s.h, 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return lastError();
  return {};
}

base::Error uninstall() {
  handle m{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!m.h) return lastError();
  handle s{OpenServiceW(m.h, kName, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
  if (!s.h) return base::Error::New("служба не установлена");
  SERVICE_STATUS st{};
  if (QueryServiceStatus(s.h, &st) && st.dwCurrentState != SERVICE_STOPPED) {
    ControlService(s.h, SERVICE_CONTROL_STOP, &st);
    for (int i = 0; i < 50; ++i) {
      if (!QueryServiceStatus(s.h, &st) || st.dwCurrentState == SERVICE_STOPPED) break;
      Sleep(200);
    }
  }
  if (!DeleteService(s.h)) return lastError();
  return {};
}

namespace {

// The core child shares the service's console (or has one of its own under
// the service manager). Ctrl+C and a user's logging off are not its
// business; on a closed console or a shutdown it waits while the service
// ends it through its pipes, which Windows would otherwise cut short.
BOOL WINAPI coreConsole(DWORD type) {
  if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    Sleep(10000);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

base::Error serveCore() {
  SetConsoleCtrlHandler(coreConsole, TRUE);
  std::fflush(stdout);
  int proto = _dup(1);
  if (proto < 0 || _dup2(2, 1) < 0) return base::Error::New("dup: the standard output is unusable");
  _setmode(0, _O_BINARY);
  _setmode(proto, _O_BINARY);
  return stavel::engine::ServeChild(0, proto);
}

std::FILE* openLog(const std::string& path) {
  // The state folder's access list keeps the log private.
  std::FILE* f = _wfopen(widen(path).c_str(), L"ab");
  if (!f) return f;
  // A service has no standard error: the log becomes it, through a handle
  // of its own that only appends, so that the core child, which inherits
  // it, writes its complaints to the end of the log beside ours.
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) SetStdHandle(STD_ERROR_HANDLE, h);
  return f;
}

// A service's parent is the service control manager, "services.exe": it
// starts nothing but services. (Windows runs them in session 0; Wine runs
// them in the user's session, so the session tells nothing more.)
base::Result<bool> isService() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return base::Unexpected(lastError());
  DWORD self = GetCurrentProcessId(), parent = 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  std::wstring parentName;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
    if (e.th32ProcessID == parent) parentName = e.szExeFile;
  CloseHandle(snap);
  if (!parent || parentName.empty()) return false;
  return _wcsicmp(parentName.c_str(), L"services.exe") == 0;
}

base::Error checkWintun() {
  auto exe = base::Executable();
  if (!exe) return exe.error();
  std::wstring w = widen(*exe);
  auto slash = w.find_last_of(L"\\/");
  std::wstring dll =
      (slash == std::wstring::npos ? std::wstring() : w.substr(0, slash + 1)) + L"wintun.dll";
  if (GetFileAttributesW(dll.c_str()) != INVALID_FILE_ATTRIBUTES) return {};
  return base::Errorf("wintun.dll не найден рядом с %s: переустановите Orvane Stavel", *exe);
}

base::Result<int> runFramework(bool debug, std::FILE* log) {
  static body b;
  b.debug = debug;
  b.log = log;
  running = &b;
  std::wstring name = kName;
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), serviceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) return base::Unexpected(lastError());
  return b.specific ? b.exitCode : 0;
}

}  // namespace staveld
