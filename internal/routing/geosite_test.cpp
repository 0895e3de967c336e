/*
 * Tests the list's parsing, storing and updating against a small HTTP server on the loopback
 * interface. Env ties the parts together: a temporary folder, a Release that plays the remote
 * side, a Server that passes each request to it on its own thread, and the Geosite under test with
 * its Source pointed at that server. The failure tests first load a good list, then break one
 * property of Release, update again and use Snapshot to show that nothing moved. Release is shared
 * between the test and the server thread, so its mutex guards changes made while requests may
 * arrive.
 */
#include "internal/routing/geosite.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/dlc/dlc.pb.h"

namespace stavel::routing {
namespace {

namespace fs = std::filesystem;

// ---- a loopback HTTP server, one connection at a time ---------------------

struct Reply {
  int status = 200;
  base::http::Headers headers;
  std::string body;
  size_t declared = 0;  // Content-Length to announce when larger than the body (a cut answer)
};

// A single thread accepts, answers and closes, so requests are served strictly in turn. The
// handler runs on that thread and must do its own locking for whatever it shares with the test.
class Server {
 public:
  using Handler = std::function<Reply(const std::string& method, const std::string& path)>;

  explicit Server(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the system picks a free one and getsockname below reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      // A constructor cannot use the ASSERT macros, since they return a value-less result from the
      // function; this records the failure and goes on.
      ADD_FAILURE() << "loopback listener: " << std::strerror(errno);
    }
    port_ = ntohs(a.sin_port);
    // Started in the body, not in the initialiser list: mu_ and log_ are declared after thread_
    // and would not exist yet when the loop used them.
    thread_ = std::thread([this] { loop(); });
  }
  ~Server() {
    // The order matters: the flag ends the loop, the join waits for it, and only then is the
    // socket closed, so the thread does not poll a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lk(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lk(mu_);
    log_.clear();
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is bounded to 50 ms so that the loop looks at stop_ again even when no client
      // connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the header. Request bodies are not read, as HEAD and
    // GET carry none here.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    // In "GET /x HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
    // the path the 2 from position 4. A query stays part of the path.
    auto sp1 = req.find(' ');
    auto sp2 = req.find(' ', sp1 + 1);
    std::string method = req.substr(0, sp1);
    std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      // Logged before the answer goes out, so a test whose call has returned finds its request in
      // the log. The lock is released before the handler runs.
      std::lock_guard lk(mu_);
      log_.push_back(method + " " + path);
    }
    Reply r = handler_(method, path);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    // Announcing more than is sent, then closing the connection, is what the client sees as a cut
    // answer.
    head += "Content-Length: " + std::to_string(std::max(r.declared, r.body.size())) + "\r\n";
    head += "Connection: close\r\n\r\n";
    // An answer to HEAD announces the body's length but must not carry the body.
    if (method != "HEAD") head += r.body;
    size_t off = 0;
    while (off < head.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error return; the default signal would end the test program.
      ssize_t n = ::send(c, head.data() + off, head.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;  // the client stopped reading
      off += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

// ---- fixtures -------------------------------------------------------------

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it may change.
    std::string t = (fs::temp_directory_path() / "routing-geo-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The form with an error code does not throw on a file system error, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Builds the serialized list from pairs of code and attributes. Each category gets two domains,
// and only the first carries the attributes, so an index has to collect them per category.
std::string makeList(const std::vector<std::pair<std::string, std::vector<std::string>>>& cats) {
  dlc::pb::GeoSiteList list;
  for (const auto& [code, attrs] : cats) {
    auto* e = list.add_entry();
    e->set_country_code(code);
    auto* d = e->add_domain();
    d->set_type(dlc::pb::Domain::DOMAIN);
    d->set_value(code + ".example");
    for (const auto& a : attrs) {
      auto* at = d->add_attribute();
      at->set_key(a);
      at->set_bool_value(true);
    }
    e->add_domain()->set_value("plain");
  }
  return list.SerializeAsString();
}

std::string sha(std::string_view data) { return base::HexEncode(base::Sha256(data)); }

// A missing file becomes a fixed text, so that Snapshot can compare files that do not exist like
// any others.
std::string readOr(const fs::path& p, std::string dflt = "<missing>") {
  auto r = base::ReadFile(p.string());
  return r ? *r : dflt;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> out;
  // With an error code a folder that does not exist yields no entries instead of an exception, so
  // it counts as having no leftovers.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto n = e.path().filename().string();
    if (n != "dlc.dat" && n != "dlc.json") out.push_back(n);
  }
  return out;
}

// The release area: a "latest" address that redirects the checksum file to
// the release's own folder, as the real one does.
struct Release {
  std::mutex mu;
  std::string tag = "202501010000";
  std::string list;
  // Kept apart from list, so a test can serve a checksum that does not belong to the data.
  std::string sumFile;
  int headStatus = 302;
  bool location = true;
  // Lets RedirectForms send relative and absolute spellings of the same target.
  std::string locationAs;  // the Location header's text when set
  int listStatus = 200;
  // Sends half of the list while announcing its full length.
  bool cutList = false;

  // Takes the lock itself, so it must not be called with mu held; the breakIt steps run under the
  // lock and use put instead.
  void Set(std::string l) {
    std::lock_guard lk(mu);
    put(std::move(l));
  }
  // The same with mu held.
  void put(std::string l) {
    list = std::move(l);
    sumFile = sha(list) + "  dlc.dat\n";
  }

  Reply Handle(const std::string& method, const std::string& path) {
    std::lock_guard lk(mu);
    const std::string rel = "/releases/download/" + tag;
    if (path == "/releases/latest/download/dlc.dat.sha256sum" && method == "HEAD") {
      Reply r{headStatus, {}, ""};
      // A 3xx status with location off is a redirect that leads nowhere, which Geosite::release
      // has to report.
      if (headStatus / 100 == 3 && location)
        r.headers.push_back(
            {"Location", locationAs.empty() ? rel + "/dlc.dat.sha256sum" : locationAs});
      return r;
    }
    // Reached only when the HEAD request was answered without a redirect, as in
    // SourceWithoutRedirect.
    if (path == "/releases/latest/download/dlc.dat.sha256sum" && method == "GET")
      return {200, {}, sumFile};
    if (path == rel + "/dlc.dat.sha256sum" && method == "GET") return {200, {}, sumFile};
    // Downloads move on once more, to a storage host.
    if (path == rel + "/dlc.dat") return {302, {{"Location", "/storage/blob?x=1"}}, ""};
    if (path == "/releases/latest/download/dlc.dat")
      return {302, {{"Location", "/storage/blob?x=1"}}, ""};
    if (path == "/storage/blob?x=1") {
      if (listStatus != 200) return {listStatus, {}, "nope"};
      if (cutList) return {200, {}, list.substr(0, list.size() / 2), list.size()};
      return {200, {}, list};
    }
    return {404, {}, "not found"};
  }
};

struct Env {
  // The order of members is needed: the server is built after rel, which its handler uses, and
  // destroyed before it, so no request can reach a Release that is gone. The folder is removed
  // last.
  TempDir tmp;
  Release rel;
  Server srv{[this](const std::string& m, const std::string& p) { return rel.Handle(m, p); }};
  fs::path dir = tmp.path / "state" / "geo";  // made by the first write
  std::unique_ptr<Geosite> geo;

  Env() { Reopen(); }
  void Reopen() {
    geo = OpenGeosite(dir.string());
    // OpenGeosite sets the public address, so it has to be replaced after each opening to keep the
    // tests on the loopback server.
    geo->Source = srv.URL("/releases/latest/download/dlc.dat");
  }
  std::pair<bool, base::Error> Update() { return geo->Update(base::Context::Background()); }
};

// What must not move when an update fails.
struct Snapshot {
  std::string dat, json;
  std::optional<ListInfo> info;
  IndexPtr cats;
  explicit Snapshot(Env& e)
      : dat(readOr(e.dir / "dlc.dat")),
        json(readOr(e.dir / "dlc.json")),
        info(e.geo->Info()),
        cats(e.geo->Categories()) {}
  void ExpectSame(Env& e) const {
    EXPECT_EQ(readOr(e.dir / "dlc.dat"), dat);
    EXPECT_EQ(readOr(e.dir / "dlc.json"), json);
    auto now = e.geo->Info();
    EXPECT_EQ(now.has_value(), info.has_value());
    if (now && info) {
      EXPECT_EQ(now->Version, info->Version);
      EXPECT_TRUE(now->Updated.Equal(info->Updated));
      EXPECT_EQ(now->Categories, info->Categories);
    }
    // Compares pointers, not contents: even an equal index built anew would show that the failed
    // update had replaced it.
    EXPECT_EQ(e.geo->Categories(), cats) << "the index was replaced";
    EXPECT_TRUE(leftovers(e.dir).empty()) << "temporary files left behind";
  }
};

// ---- the private steps ------------------------------------------------------

TEST(ParseSum, Forms) {
  const std::string h = std::string(64, 'a');
  const std::string H = "0123456789ABCDEFabcdef0123456789abcdef0123456789ABCDEF0123456789";
  struct C {
    std::string in;
    std::optional<std::string> want;
  };
  // The lengths 63 and 65 stand on either side of the only valid one, and the case with "g" has
  // the right length but a character that is no hex digit.
  std::vector<C> cases = {
      {h, h},
      {h + "  dlc.dat\n", h},
      {" \n\t" + h + "\n", h},
      {H + " dlc.dat", base::ToLower(H)},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a') + " dlc.dat", std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSum(c.in), c.want) << base::Quote(c.in);
}

TEST(ParseGeosite, Index) {
  auto idx =
      parseGeosite(makeList({{"Google", {"CN", "ads"}}, {"category-ru", {}}, {"GOOGLE", {"x"}}}));
  ASSERT_TRUE(idx) << idx.error().Text();
  // A later entry whose code differs only in case replaces the earlier one.
  EXPECT_EQ(**idx, (CategoryIndex{{"google", {"x"}}, {"category-ru", {}}}));
}

TEST(ParseGeosite, BadInput) {
  const std::string good = makeList({{"google", {"cn"}}, {"ru", {}}});
  struct C {
    std::string name, data, err;
  };
  std::vector<C> cases = {
      {"empty", "", "dlc.dat: no categories"},
      {"entry-less", makeList({}), "dlc.dat: no categories"},
      {"garbage", "not a protocol buffer at all",
       "dlc.dat: proto: cannot parse invalid wire-format data"},
      {"truncated", good.substr(0, good.size() - 3),
       "dlc.dat: proto: cannot parse invalid wire-format data"},
      {"bad length", std::string("\x0a\xff\xff\xff\xff\x0f", 6),
       "dlc.dat: proto: cannot parse invalid wire-format data"},
      {"bad utf-8 code", std::string("\x0a\x04\x0a\x02\xff\xfe", 6),
       "dlc.dat: proto: cannot parse invalid wire-format data"},
  };
  for (const auto& c : cases) {
    auto r = parseGeosite(c.data);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
  }
}

TEST(WriteFile, MakesFoldersAndReplacesAtomically) {
  TempDir t;
  auto p = t.path / "a" / "b" / "dlc.json";
  // An Error counts as true when it holds a failure, so ASSERT_FALSE means that the write
  // succeeded.
  ASSERT_FALSE(writeFile(p.string(), "one"));
  ASSERT_FALSE(writeFile(p.string(), "two"));
  EXPECT_EQ(readOr(p), "two");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(leftovers(p.parent_path()), std::vector<std::string>{});
  // A folder that cannot be made is the system's failure.
  ASSERT_FALSE(writeFile((t.path / "file").string(), "x"));
  // "file" was just made as a plain file, so no folder can be created below it.
  EXPECT_TRUE(writeFile((t.path / "file" / "sub" / "dlc.dat").string(), "x"));
}

// ---- opening ----------------------------------------------------------------

TEST(OpenGeosite, WhatLiesInTheFolder) {
  TempDir t;
  auto dir = t.path.string();
  auto none = OpenGeosite(dir);
  EXPECT_EQ(none->Source, kDefaultGeositeSource);
  EXPECT_EQ(none->Dir, dir);
  EXPECT_FALSE(none->Info());
  EXPECT_TRUE(none->Due());
  EXPECT_EQ(none->Categories(), nullptr);

  // A broken list is the same as none, and stays on disk.
  ASSERT_FALSE(writeFile(dir + "/dlc.dat", "broken"));
  auto broken = OpenGeosite(dir);
  EXPECT_FALSE(broken->Info());
  EXPECT_TRUE(broken->Due());
  EXPECT_EQ(readOr(t.path / "dlc.dat"), "broken");

  // A list without its facts: used, but due at once.
  ASSERT_FALSE(writeFile(dir + "/dlc.dat", makeList({{"google", {}}, {"ru", {}}})));
  auto bare = OpenGeosite(dir);
  ASSERT_TRUE(bare->Info());
  EXPECT_EQ(bare->Info()->Version, "");
  EXPECT_TRUE(bare->Info()->Updated.IsZero());
  EXPECT_EQ(bare->Info()->Categories, 2);
  EXPECT_TRUE(bare->Due());
  EXPECT_TRUE(Has(bare->Categories(), "google"));

  // Unreadable facts count as none.
  ASSERT_FALSE(writeFile(dir + "/dlc.json", "{\"version\": 5}"));
  // The version is a number where a string is expected, so the record as a whole is dropped while
  // the list stays in use.
  EXPECT_TRUE(OpenGeosite(dir)->Due());
  EXPECT_EQ(OpenGeosite(dir)->Info()->Version, "");

  auto now = base::Time::Now();
  base::OrderedJson j;
  j["version"] = "202412250000";
  j["sha256"] = std::string(64, 'a');
  j["updated"] = base::FormatRFC3339(now);
  ASSERT_FALSE(writeFile(dir + "/dlc.json", base::DumpJson(j)));
  auto full = OpenGeosite(dir);
  EXPECT_EQ(full->Info()->Version, "202412250000");
  // The time has to survive the file to the nanosecond, or this comparison and the one-nanosecond
  // step below would fail.
  EXPECT_TRUE(full->Info()->Updated.Equal(now));
  EXPECT_FALSE(full->Due());
  // The rule is "more than a day".
  EXPECT_FALSE(full->dueAt(now.Add(std::chrono::hours(24))));
  EXPECT_TRUE(full->dueAt(now.Add(std::chrono::hours(24) + std::chrono::nanoseconds(1))));
}

// ---- updating ---------------------------------------------------------------

TEST(Update, FirstDownloadThenCurrent) {
  Env e;
  const std::string list = makeList({{"google", {"cn"}}, {"category-ru", {}}, {"yandex", {}}});
  e.rel.Set(list);
  auto [updated, err] = e.Update();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(updated);
  EXPECT_EQ(readOr(e.dir / "dlc.dat"), list);
  EXPECT_TRUE(leftovers(e.dir).empty());
  EXPECT_TRUE(Has(e.geo->Categories(), "google@cn"));
  auto info = e.geo->Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "202501010000");
  EXPECT_EQ(info->Categories, 3);
  EXPECT_FALSE(e.geo->Due());

  // dlc.json: the three members in order, compact, and it reads back.
  auto json = readOr(e.dir / "dlc.json");
  // The ordered form keeps the members as they stand in the text, which the check of their order
  // relies on.
  auto j = base::ParseOrderedJson(json);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "sha256", "updated"}));
  EXPECT_EQ((*j)["sha256"], sha(list));
  EXPECT_EQ(json.find('\n'), std::string::npos);
  auto t = base::ParseRFC3339((*j)["updated"].get<std::string>());
  ASSERT_TRUE(t);
  // The stored time carries the local zone's offset as it was at that very instant.
  EXPECT_EQ(t->Offset(), base::LocalOffset(t->Unix()));

  // Opening the folder again gives the same list and facts.
  e.Reopen();
  EXPECT_EQ(e.geo->Info()->Version, "202501010000");
  EXPECT_EQ(e.geo->Info()->Categories, 3);
  EXPECT_FALSE(e.geo->Due());

  // Same checksum under a new tag: nothing is downloaded, the facts are
  // rewritten with this check's version and time.
  {
    std::lock_guard lk(e.rel.mu);
    e.rel.tag = "202501020000";
  }
  auto before = e.geo->Info()->Updated;
  auto cats = e.geo->Categories();
  // Drops the first update's requests, so that the list compared below belongs to the second one
  // alone.
  e.srv.ClearLog();
  auto [again, err2] = e.Update();
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_FALSE(again);
  // The HEAD request is not followed, so the release's address shows up as a separate GET; a
  // request for "dlc.dat" itself would make the lists differ.
  EXPECT_EQ(e.srv.Requests(),
            (std::vector<std::string>{"HEAD /releases/latest/download/dlc.dat.sha256sum",
                                      "GET /releases/download/202501020000/dlc.dat.sha256sum"}));
  EXPECT_EQ(e.geo->Info()->Version, "202501020000");
  // Not earlier, since two readings of the clock may be equal.
  EXPECT_FALSE(e.geo->Info()->Updated.Before(before));
  EXPECT_EQ(e.geo->Categories(), cats);
  EXPECT_EQ(base::ParseJson(readOr(e.dir / "dlc.json"))->at("version"), "202501020000");

  // A new release replaces both.
  const std::string next = makeList({{"google", {}}});
  e.rel.Set(next);
  auto [third, err3] = e.Update();
  ASSERT_FALSE(err3) << err3.Text();
  EXPECT_TRUE(third);
  EXPECT_EQ(readOr(e.dir / "dlc.dat"), next);
  EXPECT_EQ(e.geo->Info()->Categories, 1);
  EXPECT_FALSE(Has(e.geo->Categories(), "google@cn"));
}

TEST(Update, ChecksumFileForms) {
  const std::string list = makeList({{"google", {}}});
  const std::string sum = sha(list);
  struct C {
    // An empty err means the update must succeed; a leading "@" marks a path to be put behind the
    // server's address, whose port is known only at run time.
    std::string name, sumFile, err;
  };
  std::vector<C> cases = {
      {"upper case", base::ToUpper(sum) + "  dlc.dat\n", ""},
      {"just the digits", sum, ""},
      {"4096 bytes", sum + std::string(4096 - 64, ' '), ""},
      {"63 digits", sum.substr(1) + "  dlc.dat\n", "dlc.dat: bad checksum file"},
      {"65 digits", sum + "a  dlc.dat\n", "dlc.dat: bad checksum file"},
      {"not hex", "g" + sum.substr(1) + "  dlc.dat\n", "dlc.dat: bad checksum file"},
      {"empty", "", "dlc.dat: bad checksum file"},
      {"4097 bytes", sum + std::string(4097 - 64, ' '),
       "@/releases/download/202501010000/dlc.dat.sha256sum: too large"},
      {"other file's sum", std::string(64, '0'), "dlc.dat: checksum mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.rel.Set(list);
    // Has to follow Set, which writes a matching checksum of its own.
    e.rel.sumFile = c.sumFile;
    auto [updated, err] = e.Update();
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(updated);
      // Holds for the upper-case file too, because the stored digest is always in lower case.
      EXPECT_EQ(e.geo->metaCopy().SHA256, sum);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_FALSE(updated);
    std::string want = c.err;
    if (want.starts_with("@")) want = e.srv.URL(want.substr(1));
    EXPECT_EQ(err.Text(), want);
    EXPECT_FALSE(e.geo->Info());
    EXPECT_FALSE(fs::exists(e.dir / "dlc.dat"));
    EXPECT_FALSE(fs::exists(e.dir / "dlc.json"));
  }
}

// Every failed download keeps the list, its facts and both files as they were.
TEST(Update, FailuresLeaveTheOldList) {
  const std::string old = makeList({{"google", {"cn"}}, {"ru", {}}});
  struct C {
    std::string name;
    // Runs with the release's mutex held.
    std::function<void(Release&)> breakIt;
    std::string err;  // "@path" stands for the server's address of path
    // Set where the end of the message comes from the HTTP layer and only its beginning is fixed.
    bool prefix = false;
  };
  std::vector<C> cases = {
      {"checksum mismatch",
       [](Release& r) {
         r.list = makeList({{"other", {}}});
         // Differs from the old list's checksum as well; with that one Update would take the list
         // as current and download nothing.
         r.sumFile = std::string(64, '1');
       },
       "dlc.dat: checksum mismatch"},
      {"not a list", [](Release& r) { r.put("this is not a category list"); },
       "dlc.dat: proto: cannot parse invalid wire-format data"},
      {"truncated list",
       [](Release& r) {
         auto l = makeList({{"other", {"x"}}, {"more", {}}});
         // put computes the checksum of the cut data, so the download passes that check and fails
         // only in the parser.
         r.put(l.substr(0, l.size() - 2));
       },
       "dlc.dat: proto: cannot parse invalid wire-format data"},
      {"empty list", [](Release& r) { r.put(""); }, "dlc.dat: no categories"},
      {"too large", [](Release& r) { r.put(std::string(kMaxGeosite + 1, 'x')); },
       "@/releases/download/202501010000/dlc.dat: too large"},
      {"server error",
       [](Release& r) {
         // A different list is needed to get past the checksum comparison, so that the data is
         // requested at all.
         r.put(makeList({{"x", {}}}));
         r.listStatus = 500;
       },
       "@/releases/download/202501010000/dlc.dat: HTTP 500"},
      {"cut answer",
       [](Release& r) {
         r.put(makeList({{"x", {}}}));
         r.cutList = true;
       },
       "Get \"@/releases/download/202501010000/dlc.dat\"", true},
      {"no release", [](Release& r) { r.headStatus = 404; },
       "@/releases/latest/download/dlc.dat.sha256sum: HTTP 404"},
      {"redirect without Location", [](Release& r) { r.location = false; },
       "http: no Location header in response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.rel.Set(old);
    ASSERT_FALSE(e.Update().second);
    // Taken after a successful update, so there are a list, facts and two files that could be
    // damaged.
    Snapshot snap(e);
    {
      std::lock_guard lk(e.rel.mu);
      c.breakIt(e.rel);
    }
    auto [updated, err] = e.Update();
    EXPECT_FALSE(updated);
    ASSERT_TRUE(err);
    std::string want = c.err;
    // Replaces each "@path", which ends at a quote, colon or space, by the full address. The
    // inserted address holds no "@", so the loop ends.
    for (auto at = want.find('@'); at != std::string::npos; at = want.find('@')) {
      auto end = want.find_first_of("\": ", at);
      want.replace(at, end - at, e.srv.URL(want.substr(at + 1, end - at - 1)));
    }
    if (c.prefix) {
      EXPECT_TRUE(err.Text().starts_with(want)) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), want);
    }
    snap.ExpectSame(e);
  }
}

TEST(Update, SourceWithoutRedirect) {
  Env e;
  const std::string list = makeList({{"google", {}}});
  e.rel.Set(list);
  // With status 200 the address asked for is taken as the release's own, and both files are then
  // fetched from the "latest" folder.
  e.rel.headStatus = 200;
  auto [updated, err] = e.Update();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(updated);
  // The version is the last element of the source's own folder.
  EXPECT_EQ(e.geo->Info()->Version, "download");
}

// The Location header is resolved against the checksum file's address.
TEST(Update, RedirectForms) {
  // The same target as a full address, without the scheme, relative to the folder, and as a path
  // from the root with dots in it.
  for (std::string loc : {"@/releases/download/202501010000/dlc.dat.sha256sum",
                          "//127.0.0.1:PORT/releases/download/202501010000/dlc.dat.sha256sum",
                          "../../download/./202501010000/dlc.dat.sha256sum",
                          "/releases/x/../download/202501010000/dlc.dat.sha256sum"}) {
    SCOPED_TRACE(loc);
    Env e;
    e.rel.Set(makeList({{"google", {}}}));
    if (loc.starts_with("@")) loc = e.srv.URL(loc.substr(1));
    if (auto p = loc.find("PORT"); p != std::string::npos) {
      auto base = e.srv.URL("");
      // Only the digits after the last colon of the server's address replace the four letters.
      loc.replace(p, 4, base.substr(base.rfind(':') + 1));
    }
    e.rel.locationAs = loc;
    auto [updated, err] = e.Update();
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(updated);
    EXPECT_EQ(e.geo->Info()->Version, "202501010000");
  }
}

TEST(Update, CancelledContext) {
  Env e;
  e.rel.Set(makeList({{"google", {}}}));
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto [updated, err] = e.geo->Update(ctx);
  EXPECT_FALSE(updated);
  EXPECT_TRUE(err);
  EXPECT_FALSE(e.geo->Info());
  // Not even the folder exists, because it is made by the first write and the cancelled request
  // comes long before that.
  EXPECT_FALSE(fs::exists(e.dir));
}

TEST(Update, ListOfExactlyTheLimit) {
  // One category whose domain value pads the message to 32 MiB.
  dlc::pb::GeoSiteList l;
  auto* d = l.add_entry();
  d->set_country_code("big");
  auto* dom = d->add_domain();
  // Starts a little below the limit, as the code, the tags and the length fields take some bytes
  // too. Each pass corrects the padding by what is missing, and the size settles once the length
  // fields stop growing. An overshoot wraps around in the unsigned difference and is still
  // subtracted correctly.
  size_t pad = kMaxGeosite - 64;
  for (int i = 0; i < 8; ++i) {
    dom->set_value(std::string(pad, 'a'));
    size_t size = l.ByteSizeLong();
    pad += kMaxGeosite - size;
  }
  std::string data = l.SerializeAsString();
  ASSERT_EQ(data.size(), kMaxGeosite);
  Env e;
  e.rel.Set(data);
  auto [updated, err] = e.Update();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(updated);
  // The limit itself is allowed; the "too large" case above fails with one byte more.
  EXPECT_EQ(fs::file_size(e.dir / "dlc.dat"), kMaxGeosite);
}

}  // namespace
}  // namespace stavel::routing
