/*
 * Exercises ListenAt on real socket files and AccessRule on a made-up sessions folder and
 * login.defs, all below the temporary directory. Folder names carry the process id and leftovers
 * are cleared first, so parallel runs stay apart and earlier ones leave no trace in the results.
 */
#include "internal/ipc/listen.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace stavel::ipc {
namespace {

namespace fs = std::filesystem;

// Only the path is made up here: its "run" folder does not exist yet, so ListenAt has to create it
// and the mode can be checked.
std::string TempSock(const char* tag) {
  fs::path d =
      fs::temp_directory_path() / ("stavel-listen-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(d);
  return (d / "run" / "staveld.sock").string();
}

TEST(Listen, OwnsThePathOnce) {
  const std::string path = TempSock("once");
  auto first = ListenAt(path);
  ASSERT_TRUE(first) << first.error().Text();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat(fs::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nobody accepts on the first listener, yet the probe's connect succeeds because the kernel
  // queues it in the backlog.
  auto second = ListenAt(path);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Text().find("already in use"), std::string::npos);
  // A socket file left behind by a process that died is replaced.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Close unlinks the file; bind would fail on a name that still exists.
  first->Close();
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  ::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(stale);
  // The stale socket was bound but never listened, and closing it left the file behind, so the
  // probe is refused and the file replaced.
  EXPECT_TRUE(ListenAt(path));
  fs::remove_all(fs::path(path).parent_path().parent_path());
}

TEST(AccessRule, RootSessionsOrRegularAccounts) {
  fs::path d = fs::temp_directory_path() / ("stavel-access-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d / "users" / "1000");
  { std::ofstream(d / "login.defs") << "# comment\nUID_MIN\t\t 500\nUID_MAX 600\n"; }
  // The first rule goes by the sessions folder, the second by the file's 500 to 600, the third by
  // the built-in range. Hence 550 is refused by the first and let in by the second.
  AccessRule logind{(d / "users").string(), (d / "login.defs").string()};
  AccessRule none{(d / "absent").string(), (d / "login.defs").string()};
  AccessRule defaults{(d / "absent").string(), (d / "absent.defs").string()};
  struct tc {
    const AccessRule& rule;
    std::optional<uint32_t> uid;
    bool want;
  };
  for (const tc& c : std::vector<tc>{{logind, 0, true},
                                     {logind, 1000, true},
                                     {logind, 1001, false},
                                     {logind, 550, false},
                                     {logind, std::nullopt, false},
                                     {none, 550, true},
                                     {none, 499, false},
                                     {none, 601, false},
                                     {none, 0, true},
                                     {defaults, 1000, true},
                                     {defaults, 999, false},
                                     {defaults, 65534, false}}) {
    EXPECT_EQ(c.rule(Peer{c.uid, std::nullopt}), c.want) << c.uid.value_or(UINT32_MAX);
  }
  fs::remove_all(d);
}

}  // namespace
}  // namespace stavel::ipc
