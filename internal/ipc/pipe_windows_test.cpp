// The local API's named pipe on Windows: its access list as the system
// reads it back, one service per name, and a request from the client's dial
// to the server and back.
#include <windows.h>
#include <winsock2.h>
// after windows.h, whose types they use
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/wide.h"
#include "internal/httpserver/server.h"
#include "internal/ipc/client.h"
#include "internal/ipc/listen.h"
#include "internal/ipc/pipe_windows.h"

namespace stavel::ipc {
namespace {

std::string TestPipe(const char* what) {
  return "\\\\.\\pipe\\orvane-stavel-test-" + std::string(what) + "-" +
         std::to_string(GetCurrentProcessId());
}

// The account this test runs as, which serves the test's pipes.
std::string OwnSid() {
  HANDLE tok = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok);
  char buf[256];
  DWORD n = 0;
  GetTokenInformation(tok, TokenUser, buf, sizeof buf, &n);
  CloseHandle(tok);
  wchar_t* s = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &s);
  std::string out = base::Narrow(s);
  LocalFree(s);
  return out;
}

bool SidIs(PSID sid, WELL_KNOWN_SID_TYPE type) {
  BYTE buf[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof buf;
  if (!CreateWellKnownSid(type, nullptr, buf, &size)) return false;
  return EqualSid(sid, buf);
}

TEST(Pipe, AccessListReadBack) {
  std::string name = TestPipe("acl");
  auto l = ListenAt(name);
  ASSERT_TRUE(l) << l.error().Text();
  HANDLE c = CreateFileW(base::Widen(name).c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(c, INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(c, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd),
            ERROR_SUCCESS);
  CloseHandle(c);
  ASSERT_NE(dacl, nullptr);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED) << "inherited entries would widen the list";
  ASSERT_EQ(dacl->AceCount, 3);
  const WELL_KNOWN_SID_TYPE who[3] = {WinLocalSystemSid, WinBuiltinAdministratorsSid,
                                      WinInteractiveSid};
  for (DWORD i = 0; i < 3; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_TRUE(SidIs(&ace->SidStart, who[i])) << "entry " << i;
    // Generic rights are stored as they were given or mapped to the pipe's
    // specific ones; either way interactive users may read and write only.
    ACCESS_MASK m = ace->Mask;
    if (i < 2) {
      EXPECT_TRUE(m == GENERIC_ALL || (m & FILE_ALL_ACCESS) == FILE_ALL_ACCESS) << std::hex << m;
    } else {
      EXPECT_TRUE(m == (GENERIC_READ | GENERIC_WRITE) ||
                  ((m & FILE_GENERIC_READ) == FILE_GENERIC_READ &&
                   (m & FILE_GENERIC_WRITE) == FILE_GENERIC_WRITE))
          << std::hex << m;
      EXPECT_EQ(m & (WRITE_DAC | WRITE_OWNER | GENERIC_ALL), 0u) << std::hex << m;
    }
  }
  LocalFree(sd);
}

TEST(Pipe, SecondServiceOnTheNameIsRefused) {
  std::string name = TestPipe("twice");
  auto first = ListenAt(name);
  ASSERT_TRUE(first) << first.error().Text();
  auto second = ListenAt(name);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find(name), std::string::npos) << second.error().Text();
  first->Close();
  // Once the first is gone, the name can be served again.
  auto again = ListenAt(name);
  EXPECT_TRUE(again) << again.error().Text();
}

TEST(Pipe, DialReachesTheServerAndAMissingPipeFails) {
  std::string name = TestPipe("dial");
  _putenv_s("ORVANE_STAVEL_PIPE", name.c_str());
  _putenv_s("ORVANE_STAVEL_PIPE_OWNER", OwnSid().c_str());
  auto l = ListenAt(name);
  ASSERT_TRUE(l) << l.error().Text();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread server([&, ctx = ctx] {
    (void)httpserver::Serve(ctx, *l, [](httpserver::Request& r) {
      httpserver::Response resp;
      resp.body = "путь " + r.path;
      return resp;
    });
  });

  asio::io_context io;
  auto s = dial(base::Context(), io.get_executor());
  ASSERT_TRUE(s) << s.error().Text();
  std::string req = "GET /v1/status HTTP/1.1\r\nHost: pipe\r\nConnection: close\r\n\r\n";
  std::string answer;
  std::array<char, 4096> buf;
  std::function<void(const ErrorCode&, size_t)> on_read = [&](const ErrorCode& ec, size_t n) {
    answer.append(buf.data(), n);
    if (!ec) (*s)->ReadSome(asio::buffer(buf), on_read);
  };
  (*s)->Write(asio::buffer(req), [&](const ErrorCode& ec, size_t) {
    ASSERT_FALSE(ec) << ec.message();
    (*s)->ReadSome(asio::buffer(buf), on_read);
  });
  io.run();
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("путь /v1/status"), std::string::npos) << answer;
  (*s)->Close();
  cancel();
  server.join();

  _putenv_s("ORVANE_STAVEL_PIPE", TestPipe("nobody").c_str());
  auto none = dial(base::Context(), io.get_executor());
  EXPECT_FALSE(none);
  _putenv_s("ORVANE_STAVEL_PIPE", "");
  _putenv_s("ORVANE_STAVEL_PIPE_OWNER", "");
}

// The account the server must run as: the service's own pipe is always
// LocalSystem's; only a pipe of the tests' own may name another.
TEST(Pipe, ServerAccountComesFromOneSettingOnlyForATestPipe) {
  struct tc {
    const char* pipe;
    const char* owner;
    std::wstring want;
  };
  for (const tc& c : {tc{"", "", L"S-1-5-18"}, tc{"", "S-1-5-21-1-2-3-1000", L"S-1-5-18"},
                      tc{"\\\\.\\PIPE\\Orvane-Stavel", "S-1-5-21-1-2-3-1000", L"S-1-5-18"},
                      tc{"\\\\.\\pipe\\mine", "", L"S-1-5-18"},
                      tc{"\\\\.\\pipe\\mine", "S-1-5-21-1-2-3-1000", L"S-1-5-21-1-2-3-1000"}}) {
    _putenv_s("ORVANE_STAVEL_PIPE", c.pipe);
    _putenv_s("ORVANE_STAVEL_PIPE_OWNER", c.owner);
    EXPECT_EQ(PipeServerAccount(), c.want) << c.pipe << " " << c.owner;
  }
  _putenv_s("ORVANE_STAVEL_PIPE", "");
  _putenv_s("ORVANE_STAVEL_PIPE_OWNER", "");
}

// The check that runs before the client sends anything: a server of
// another account than the one expected is refused, in words that name the
// pipe and the account found.
TEST(Pipe, ServerOfAnotherAccountIsRefused) {
  const std::wstring name = base::Widen(TestPipe("impostor"));
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ConnectNamedPipe(server, &ov);  // pending until the client below opens it
  HANDLE client = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeServerProcessId(client, &pid));
  EXPECT_EQ(pid, GetCurrentProcessId());
  const std::string own = OwnSid();
  struct tc {
    std::wstring want;
    bool ok;
  };
  for (const tc& c : {tc{base::Widen(own), true}, tc{L"S-1-5-18", false},
                      tc{L"S-1-5-32-544", false}, tc{L"S-1-5-21-1-2-3-1000", false}}) {
    base::Error e = CheckPipeServer(client, pid, c.want, base::Narrow(name));
    EXPECT_EQ(!e, c.ok) << base::Narrow(c.want) << ": " << e.Text();
    if (c.ok) continue;
    EXPECT_NE(e.Text().find("is served by another program"), std::string::npos) << e.Text();
    EXPECT_NE(e.Text().find(base::Narrow(name)), std::string::npos) << e.Text();
    EXPECT_NE(e.Text().find(own), std::string::npos) << e.Text();
  }
  CloseHandle(client);
  CloseHandle(server);
  CloseHandle(ov.hEvent);
}

}  // namespace
}  // namespace stavel::ipc
