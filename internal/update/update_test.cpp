/*
 * Runs the updater against a local HTTP server in the catalog's place and checks the request sent,
 * the record kept and the callbacks made. Handlers that capture test variables by reference let a
 * test change the next answer by assigning to them. Tests of the loop run it in a second thread
 * and must cancel and join it before the fixture is destroyed, because that thread uses the
 * fixture's updater and log.
 */
#include "internal/update/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/httptest/httptest.h"
#ifndef _WIN32
// The sandbox runner starts python3 through POSIX calls: Linux only.
#include "tests/httptest/sandbox.h"
#endif

namespace stavel::update {
namespace {

using base::Context;
using httptest::JSON;
using httptest::Reply;
using testing::HasSubstr;

// Carries a "v" to show that the record drops it, and one file because a release without files is
// refused as an error.
const char* kRelease = R"({"version_name": "v0.5.0", "changelog": "Новое", "mandatory": true,
  "artifacts": [{"kind": "zip", "file_name": "s.zip"}]})";

// An updater for "v0.4.3" whose catalog is srv; counts change callbacks and
// collects the log.
struct Fixture {
  httptest::Server srv;
  base::Logger log;
  // A plain string without a lock: the loop's thread appends to it too, so the loop tests read it
  // only after join.
  std::string logged;
  std::atomic<int> changes{0};
  // Declared last and so destroyed first, while the logger and the counter it refers to still
  // exist.
  std::unique_ptr<Updater> u;

  explicit Fixture(httptest::Server::Handler h) : srv(std::move(h)) {
    log.SetWriter([this](std::string_view line) { logged += line; });
    // The variable is needed only while New builds the client; it is cleared right after, so
    // updaters built later do not inherit this server. The slash at the end must not double in the
    // request path.
    httptest::SetEnv(apps::kBaseURLEnv, (srv.URL() + "/api/").c_str());
    u = New("v0.4.3", "", &log, [this] { changes++; });
    httptest::SetEnv(apps::kBaseURLEnv, nullptr);
  }
};

TEST(Update, NewTakesOnlyPlainVersions) {
  for (const char* v : {"v0.4.3", "0.4.3", "999.999.999", "v0.0.0"})
    EXPECT_NE(New(v, "", nullptr, nullptr), nullptr) << v;
  // Each entry breaks one rule, such as a missing part, a leading zero, a part above 999, a second
  // "v", a blank in front or a suffix.
  for (const char* v : {"dev", "1.2", "01.2.3", "1.2.1000", "vv1.2.3", " 1.2.3", "1.2.3-rc1", ""})
    EXPECT_EQ(New(v, "", nullptr, nullptr), nullptr) << v;
}

TEST(Update, AsksTheCatalogForThisProduct) {
  Fixture f([](const httptest::Request&) { return Reply{.status = 204}; });
  ASSERT_NE(f.u, nullptr);
  EXPECT_EQ(f.u->Version, "0.4.3");
  ASSERT_FALSE(f.u->Check(Context()));
  httptest::Request r = f.srv.Requests().back();
  // The kinds travel as one parameter with their commas escaped as %2C, and the version goes
  // without the "v" given to New.
  EXPECT_EQ(r.target,
            "/api/v1/updates/windows/ru.orvane.stavel"
            "?arch=amd64&channel=stable&kind=deb%2Ctar.gz%2Czip&version=0.4.3");
  EXPECT_EQ(r.Header("User-Agent"), "Orvane-Stavel/0.4.3");
  EXPECT_EQ(r.Header("Accept"), "application/json");
}

TEST(Update, StatusBeforeAnyCheck) {
  Fixture f([](const httptest::Request&) { return Reply{.status = 204}; });
  httptest::SetEnv(kPageEnv, nullptr);
  ipc::Update st = f.u->Status();
  EXPECT_FALSE(st.Installable);
  EXPECT_EQ(st.PageURL, kBuiltinPage);
  EXPECT_TRUE(st.Checked.IsZero());
  // The zero check time and the empty version are left out of the JSON instead of being sent as
  // empty values.
  EXPECT_EQ(ipc::Encode(st),
            R"({"installable":false,"page_url":"https://orvane.example/download"})");
  EXPECT_EQ(f.changes, 0);
}

TEST(Update, ChecksReplaceTheRecord) {
  std::string answer = kRelease;
  int status = 200;
  Fixture f([&](const httptest::Request&) { return JSON(status, answer); });

  ASSERT_FALSE(f.u->Check(Context()));
  ipc::Update st = f.u->Status();
  EXPECT_EQ(st.Version, "0.5.0");
  EXPECT_EQ(st.Changelog, "Новое");
  EXPECT_TRUE(st.Mandatory);
  EXPECT_FALSE(st.Installable);
  EXPECT_FALSE(st.Checked.IsZero());
  EXPECT_EQ(f.changes, 1);
  EXPECT_THAT(f.logged, HasSubstr("msg=\"update available\" version=0.5.0"));
  // Kept to prove that the failed checks below leave even the check time alone.
  base::Time first = st.Checked;

  // A failed check keeps what the last good one found and wakes nobody.
  for (int s : {503, 400}) {
    status = s;
    answer = R"({"code":"maintenance","message":"later"})";
    base::Error err = f.u->Check(Context());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), base::Sprintf("apps: %d maintenance: later", s));
  }
  status = 200;
  // Well-formed JSON with a later version but no files is still an error, so 0.6.0 must not
  // replace 0.5.0.
  answer = R"({"version_name": "0.6.0", "artifacts": []})";
  EXPECT_EQ(f.u->Check(Context()).Text(), "apps: check: update without files");
  st = f.u->Status();
  EXPECT_EQ(st.Version, "0.5.0");
  EXPECT_EQ(st.Changelog, "Новое");
  EXPECT_TRUE(st.Mandatory);
  EXPECT_TRUE(st.Checked.Equal(first));
  EXPECT_EQ(f.changes, 1);

  // 204 and 404 both clear the release and move the check time on; every
  // successful check wakes the long polls, changed or not.
  for (int s : {204, 404, 204}) {
    // The pause lets the clock move on, because After is false for two equal times.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    status = s;
    answer = s == 404 ? R"({"code":"not_found"})" : "";
    ASSERT_FALSE(f.u->Check(Context())) << s;
    st = f.u->Status();
    EXPECT_EQ(st.Version, "");
    EXPECT_EQ(st.Changelog, "");
    EXPECT_FALSE(st.Mandatory);
    EXPECT_TRUE(st.Checked.After(first));
    first = st.Checked;
  }
  // One change from the first release plus three from the empty answers; the three failures in
  // between add none.
  EXPECT_EQ(f.changes, 4);
}

TEST(Update, OnChangeRunsWithoutTheLock) {
  Fixture f([](const httptest::Request&) { return JSON(200, kRelease); });
  // Status takes mu, so a callback made under the lock would block here for good instead of
  // failing an expectation.
  std::string seen;
  // The service's callback takes its own lock and may read the status.
  f.u->OnChange = [&] { seen = f.u->Status().Version; };
  ASSERT_FALSE(f.u->Check(Context()));
  EXPECT_EQ(seen, "0.5.0");
}

TEST(Update, TransportFailureIsLoggedByTheLoop) {
  Fixture f([](const httptest::Request&) { return Reply{.hangup = true}; });
  f.u->Every = std::chrono::milliseconds(20);
  auto [ctx, cancel] = base::WithCancel(Context());
  // Loop gets its own copy of the context, which shares the cancellation; otherwise join below
  // would not return.
  std::thread t([&, c = ctx] { f.u->Loop(c); });
  while (f.srv.Count() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // By the third request two checks have failed and been logged, since the loop logs a failure
  // before it sleeps and asks again.
  cancel();
  t.join();
  EXPECT_THAT(f.logged, HasSubstr("level=WARN msg=\"update check\" err=\"apps: check: Get "));
  EXPECT_EQ(f.changes, 0);
  ipc::Update st = f.u->Status();
  EXPECT_TRUE(st.Checked.IsZero());
}

TEST(Update, LoopStopsWithTheContextAndLogsNothing) {
  Fixture f([](const httptest::Request&) {
    // The delay keeps the first request open, so cancel arrives in the middle of a check. The
    // error this causes must not appear as a warning.
    return Reply{.status = 204, .delay = std::chrono::seconds(5)};
  });
  auto [ctx, cancel] = base::WithCancel(Context());
  std::thread t([&, c = ctx] { f.u->Loop(c); });
  while (f.srv.Count() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel();
  t.join();
  EXPECT_EQ(f.logged, "");
}

TEST(Update, InstallIsManual) {
  Fixture f([](const httptest::Request&) { return Reply{.status = 204}; });
  httptest::SetEnv(kPageEnv, "http://127.0.0.1:1/dl");
  base::Error err = f.u->Install(Context());
  // The error carries a typed problem, so a caller can go by its code instead of its text.
  const ipc::Problem* p = base::As<ipc::Problem>(err);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Code, "update_manual");
  EXPECT_EQ(p->Message, "Это обновление ставится вручную: http://127.0.0.1:1/dl");
  EXPECT_EQ(f.u->Status().PageURL, "http://127.0.0.1:1/dl");
  httptest::SetEnv(kPageEnv, nullptr);
  // Install answers without asking the catalog.
  EXPECT_EQ(f.srv.Count(), 0u);
}

TEST(Update, CleanRemovesTheDownloadFolder) {
  // The process id keeps test runs in parallel from removing each other's folder.
  std::string dir = testing::TempDir() + "/upd-" + std::to_string(getpid());
  std::filesystem::create_directories(dir + "/sub");
  std::ofstream(dir + "/sub/file") << "x";
  auto u = New("0.4.3", dir, nullptr, nullptr);
  ASSERT_NE(u, nullptr);
  u->Clean();
  EXPECT_FALSE(std::filesystem::exists(dir));
  u->Clean();  // already gone: nothing to report
}

#ifndef _WIN32
TEST(UpdateSandbox, CatalogAnswers) {
  httptest::Sandbox sb;
  ASSERT_TRUE(sb.Start(R"({"catalog": {"latest": "v0.5.0", "changelog": "Новое"}})"))
      << sb.Failure();
  httptest::SetEnv(apps::kBaseURLEnv, (sb.URL() + "/catalog/api").c_str());
  auto older = New("0.4.3", "", nullptr, nullptr);
  // The same catalog answers both updaters: 0.4.3 is offered 0.5.0, while 0.5.0 gets a record with
  // a check time and no version.
  auto same = New("0.5.0", "", nullptr, nullptr);
  httptest::SetEnv(apps::kBaseURLEnv, nullptr);
  ASSERT_FALSE(older->Check(Context()));
  EXPECT_EQ(older->Status().Version, "0.5.0");
  EXPECT_EQ(older->Status().Changelog, "Новое");
  ASSERT_FALSE(same->Check(Context()));
  EXPECT_EQ(same->Status().Version, "");
  EXPECT_FALSE(same->Status().Checked.IsZero());

  // The catalog now knows only another product, so the query for this one gives 404 and the 0.5.0
  // found before must go.
  ASSERT_TRUE(sb.Post("/_scenario", R"({"catalog": {"identifier": "other.product"}})"));
  ASSERT_FALSE(older->Check(Context())) << "404 counts as no newer release";
  EXPECT_EQ(older->Status().Version, "");
}
#endif

}  // namespace
}  // namespace stavel::update
