#include "internal/netcfg/resolvconf_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "internal/base/file.h"
#include "internal/netcfg/iphlp.h"
#include "internal/netcfg/netcfg.h"
#include "internal/netcfg/testetc_linux.h"

namespace stavel::netcfg {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kOriginal = "# from the DHCP client\nnameserver 192.0.2.53\nsearch corp.test\n";

std::string readAll(const std::string& path) {
  auto t = base::ReadFile(path);
  return t ? *t : std::string("<") + t.error().Text() + ">";
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

bool isLink(const std::string& path) { return fs::is_symlink(fs::symlink_status(path)); }

bool present(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// The file Point writes: only the tunnel's server, the search line kept.
void expectPointed(const std::string& path) {
  std::string text = readAll(path);
  EXPECT_THAT(text, StartsWith("# Orvane Stavel:"));
  EXPECT_THAT(Nameservers(text), ElementsAre("172.19.0.2")) << text;
  EXPECT_THAT(text, HasSubstr("\nsearch corp.test\n"));
  EXPECT_FALSE(isLink(path));
}

class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stavel-resolv-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/resolv.conf";
    kept = path + std::string(kKeptSuffix);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string dir, path, kept;
};

TEST_F(ResolvConfTest, PlainFileIsPointedAndComesBack) {
  writeFile(path, kOriginal);
  ::chmod(path.c_str(), 0640);
  ResolvConf rc(path);
  ASSERT_FALSE(rc.Point({"172.19.0.2"})) << rc.Point({"172.19.0.2"}).Text();
  expectPointed(path);
  EXPECT_EQ(readAll(kept), kOriginal);
  // The system's servers are still the ones from before.
  EXPECT_EQ(rc.Original().value_or(""), kOriginal);

  // A reconnect points again; the original stays the original.
  ASSERT_FALSE(rc.Point({"172.19.0.2"}));
  EXPECT_EQ(readAll(kept), kOriginal);

  ASSERT_FALSE(rc.Restore());
  EXPECT_EQ(readAll(path), kOriginal);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(present(kept));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // Nothing left to undo is no failure and changes nothing.
  ASSERT_FALSE(rc.Restore());
  EXPECT_EQ(readAll(path), kOriginal);
}

TEST_F(ResolvConfTest, LinkIsReplacedNeverWrittenThroughAndComesBack) {
  fs::create_directory(dir + "/run");
  writeFile(dir + "/run/stub.conf", kOriginal);
  fs::create_symlink("run/stub.conf", path);  // relative, as distributions make it
  ResolvConf rc(path);
  ASSERT_FALSE(rc.Point({"172.19.0.2"}));
  expectPointed(path);
  EXPECT_EQ(readAll(dir + "/run/stub.conf"), kOriginal);
  ASSERT_TRUE(isLink(kept));
  EXPECT_EQ(fs::read_symlink(kept), "run/stub.conf");
  EXPECT_EQ(rc.Original().value_or(""), kOriginal);

  ASSERT_FALSE(rc.Restore());
  ASSERT_TRUE(isLink(path));
  EXPECT_EQ(fs::read_symlink(path), "run/stub.conf");
  EXPECT_EQ(readAll(dir + "/run/stub.conf"), kOriginal);
  EXPECT_FALSE(present(kept));
}

TEST_F(ResolvConfTest, NextStartRestoresWhatADeadServiceLeft) {
  writeFile(path, kOriginal);
  ASSERT_FALSE(ResolvConf(path).Point({"172.19.0.2"}));
  // A new process knows nothing but the files.
  ResolvConf fresh(path);
  EXPECT_EQ(fresh.Original().value_or(""), kOriginal);
  ASSERT_FALSE(fresh.Restore());
  EXPECT_EQ(readAll(path), kOriginal);
  EXPECT_FALSE(present(kept));
}

TEST_F(ResolvConfTest, AFileTheSystemWroteMeanwhileStays) {
  writeFile(path, kOriginal);
  ResolvConf rc(path);
  ASSERT_FALSE(rc.Point({"172.19.0.2"}));
  const std::string renewed = "nameserver 198.51.100.53\n";
  writeFile(path, renewed);  // a DHCP renewal while connected
  EXPECT_EQ(rc.Original().value_or(""), renewed);
  ASSERT_FALSE(rc.Restore());
  EXPECT_EQ(readAll(path), renewed);
  EXPECT_FALSE(present(kept));

  // A stale copy beside a file that is not ours (died between keeping and
  // pointing) is no original: the file in place is.
  writeFile(kept, "nameserver 203.0.113.9\n");
  ASSERT_FALSE(rc.Point({"172.19.0.2"}));
  EXPECT_EQ(readAll(kept), renewed);
  ASSERT_FALSE(rc.Restore());
  EXPECT_EQ(readAll(path), renewed);
}

TEST_F(ResolvConfTest, NoFileBeforeMeansNoFileAfter) {
  ResolvConf rc(path);
  EXPECT_EQ(rc.Original().value_or("?"), "");
  ASSERT_FALSE(rc.Point({"172.19.0.2"}));
  EXPECT_THAT(Nameservers(readAll(path)), ElementsAre("172.19.0.2"));
  EXPECT_FALSE(present(kept));
  EXPECT_EQ(rc.Original().value_or("?"), "");
  ASSERT_FALSE(rc.Restore());
  EXPECT_FALSE(present(path));
}

TEST_F(ResolvConfTest, OnlyAddressesReachTheFile) {
  writeFile(path, kOriginal);
  ResolvConf rc(path);
  for (const char* bad : {"172.19.0.2\nnameserver 203.0.113.1", "", "a b", "x.example"}) {
    EXPECT_TRUE(rc.Point({bad})) << bad;
  }
  EXPECT_EQ(readAll(path), kOriginal);
  EXPECT_FALSE(present(kept));
}

TEST(Nameservers, AddressesInOrderWithoutZones) {
  EXPECT_THAT(Nameservers("# c\nnameserver 192.0.2.1\n  nameserver\tfe80::1%eth0\noptions x\n"
                          "nameserver 192.0.2.1\nnameservers 1.1.1.1\n"),
              ElementsAre("192.0.2.1", "fe80::1", "192.0.2.1"));
}

// ---- /etc/resolv.conf itself --------------------------------------------------

// The system's own helper against the real path, on a thread in a network
// namespace of its own (so no systemd-resolved is asked) with a private /etc.
class RealPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace over /etc";
    host = readAll("/etc/resolv.conf");
    hostLink = isLink("/etc/resolv.conf");
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    EXPECT_EQ(readAll("/etc/resolv.conf"), host) << "the computer's own file changed";
    EXPECT_EQ(isLink("/etc/resolv.conf"), hostLink);
    EXPECT_FALSE(present("/etc/resolv.conf" + std::string(kKeptSuffix)));
  }

  void inPrivateEtc(const std::function<void(const std::string& tmp)>& body) {
    std::string dir;
    std::thread t([&] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "unshare(CLONE_NEWNET): " << std::strerror(errno);
        return;
      }
      std::string why = testenv::PrivateEtc(&dir);
      if (!why.empty()) {
        ADD_FAILURE() << "private /etc: " << why;
        return;
      }
      // The original, whatever the computer has.
      fs::remove("/etc/resolv.conf");
      body(dir);
    });
    t.join();
    if (!dir.empty()) ::rmdir(dir.c_str());
  }

  // Connect, read the system's servers, disconnect: as the service does.
  static void roundTrip() {
    IPHelper& ip = SystemIPHelper();
    ASSERT_FALSE(ip.SetDNS(1, Family::IPv4, {"172.19.0.2"}));
    expectPointed("/etc/resolv.conf");
    EXPECT_THAT(ip.DNSServers(1).value_or(std::vector<std::string>{}), ElementsAre("192.0.2.53"));
    ASSERT_FALSE(Down());
  }

  std::string host;
  bool hostLink = false;
};

TEST_F(RealPath, PlainFile) {
  inPrivateEtc([](const std::string&) {
    writeFile("/etc/resolv.conf", kOriginal);
    roundTrip();
    EXPECT_EQ(readAll("/etc/resolv.conf"), kOriginal);
    EXPECT_FALSE(isLink("/etc/resolv.conf"));
    EXPECT_FALSE(present("/etc/resolv.conf.orvane-stavel"));
  });
}

TEST_F(RealPath, SymbolicLink) {
  inPrivateEtc([](const std::string&) {
    writeFile("/etc/stub-resolv.conf", kOriginal);
    fs::create_symlink("stub-resolv.conf", "/etc/resolv.conf");
    roundTrip();
    ASSERT_TRUE(isLink("/etc/resolv.conf"));
    EXPECT_EQ(fs::read_symlink("/etc/resolv.conf"), "stub-resolv.conf");
    EXPECT_EQ(readAll("/etc/stub-resolv.conf"), kOriginal);
    EXPECT_FALSE(present("/etc/resolv.conf.orvane-stavel"));
  });
}

// A container's resolv.conf is a file mounted on the name: it cannot be
// replaced, so it is rewritten in place.
TEST_F(RealPath, MountedFile) {
  inPrivateEtc([](const std::string& tmp) {
    std::string outside = tmp + "/mounted.conf";
    writeFile(outside, kOriginal);
    writeFile("/etc/resolv.conf", "");
    ASSERT_EQ(::mount(outside.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0)
        << std::strerror(errno);
    roundTrip();
    EXPECT_EQ(readAll(outside), kOriginal);
    EXPECT_EQ(readAll("/etc/resolv.conf"), kOriginal);
    EXPECT_FALSE(present("/etc/resolv.conf.orvane-stavel"));
  });
}

}  // namespace
}  // namespace stavel::netcfg
