/*
 * Checks the state folder, the state file and the sealed session against the real file system,
 * each fixture test in a temporary folder of its own. Most tests save a record, look at the raw
 * text or the file modes, and load it again; others put damaged files or blocked paths in place
 * and check what fails and what stays untouched. Since an error object is true when something went
 * wrong, ASSERT_FALSE around a save or a setSession means that it succeeded, and EXPECT_TRUE that
 * it failed as intended.
 */
#include "internal/daemon/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/daemon/seal.h"

namespace stavel::daemon {
namespace {

namespace fs = std::filesystem;

// Gives each test a new root and removes it with all its content afterwards. State files go into a
// subfolder, so that a test can also place a second store or a foreign file beside it.
class DaemonStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stavel-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root + "/state";  // missing on purpose: the first save makes it
  }
  void TearDown() override { fs::remove_all(root); }

  // Looks for the temporaries of both writers, the state file's and the machine key's, because
  // they share the folder. A folder not made yet has none; without that check the iterator would
  // throw. Subfolders are not searched.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(".state-") || name.starts_with(".seal-")) out.push_back(name);
    }
    return out;
  }

  // Only the permission bits are compared, not the file type. When stat fails the test is marked
  // as failed and the zeroed structure gives mode 0.
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  }

  std::string root, dir;
};

// The values are fixed so that a test can search the file for them and compare them after a load.
// The "<" in the access token also has to survive the JSON encoding inside the seal.
auth::Tokens sampleTokens() {
  auth::Tokens t;
  t.AccessToken = "at-<secret>";
  t.RefreshToken = "rt-secret";
  t.Expiry = base::Time::FromUnix(1798200000);
  t.Email = "user@example.org";
  t.Subject = "sub-1";
  return t;
}

TEST(DaemonStateDirTest, EnvironmentReplacesTheFolderWhole) {
  ::setenv(kStateEnv, "/srv/some where/state", 1);
  // The value is used as it stands, blank included, with nothing appended to it.
  EXPECT_EQ(StateDir(), "/srv/some where/state");
  ::setenv(kStateEnv, "", 1);
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(StateDir(), "/var/lib/orvane-stavel");
  ::unsetenv(kStateEnv);
  EXPECT_EQ(StateDir(), "/var/lib/orvane-stavel");
}

TEST_F(DaemonStoreTest, FirstStartWritesOnlyTheListedMembers) {
  store s = storeIn(dir);
  auto p = s.load();
  ASSERT_TRUE(p) << p.error().Text();
  ASSERT_FALSE(s.save(*p));

  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(s.path), 0600u);
  auto text = base::ReadFile(s.path);
  ASSERT_TRUE(text);
  // The whole text is compared, so a new member or a changed indent shows up here. The device,
  // session, selection, servers and default route are empty and therefore absent, while the two
  // flags are written even when false.
  std::string want = "{\n  \"install_id\": \"" + p->InstallID +
                     "\",\n  \"auto_connect\": false,\n  \"was_connected\": false,\n"
                     "  \"routing\": {\n    \"rules\": null,\n    \"ru\": false\n  }\n}";
  EXPECT_EQ(*text, want);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(DaemonStoreTest, InstallIDHasItsFormAndSurvivesRestartsAndSignOut) {
  store s = storeIn(dir);
  auto first = s.load();
  ASSERT_TRUE(first);
  const std::string& id = first->InstallID;
  // Five characters of prefix and 32 of Base64.
  ASSERT_EQ(id.size(), 37u);
  EXPECT_TRUE(id.starts_with("desk-"));
  for (char c : id.substr(5)) {
    // The URL alphabet has "-" and "_" in place of "+" and "/"; a padding "=" would fail here too.
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << id;
  }
  ASSERT_FALSE(s.save(*first));

  auto second = s.load();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->InstallID, id);
  // A sign-out with forget drops the device and the session, never the id.
  second->DeviceID.clear();
  ASSERT_FALSE(second->setSession(std::nullopt));
  ASSERT_FALSE(s.save(*second));
  // Read from the file again, so this checks what the sign-out stored and not the record in
  // memory.
  EXPECT_EQ(s.load()->InstallID, id);

  // Two fresh installations differ.
  auto other = storeIn(root + "/other").load();
  ASSERT_TRUE(other);
  EXPECT_NE(other->InstallID, id);
}

TEST_F(DaemonStoreTest, FullRecordRoundTripsWithEscapesAndRawServers) {
  store s = storeIn(dir);
  persisted p;
  p.InstallID = "desk-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  p.DeviceID = "dev-1";
  p.Selected = "<b>&Amsterdam";
  p.AutoConnect = true;
  p.WasConnected = true;
  p.Routing.Rules = {{"domain", {"a.example", "b.example"}, "direct"}};
  p.Routing.RU = true;
  p.Routing.Default = "block";
  // Characters that need escaping stand inside a nested string here, and a fraction checks that
  // numbers keep their value.
  p.Servers = R"({"servers":[{"name":"x","port":443,"ratio":1.5}],"note":"<&>"})";
  // This record does not come from load, so the key's folder is set by hand, before the session is
  // sealed. It must be the state file's folder: load sets that one, and the session could not be
  // opened with a key from elsewhere.
  p.sealDir = dir;
  ASSERT_FALSE(p.setSession(sampleTokens()));
  ASSERT_FALSE(s.save(p));

  auto text = base::ReadFile(s.path);
  ASSERT_TRUE(text);
  // Both the selection and the servers contain these characters, so this covers plain members and
  // the embedded JSON.
  EXPECT_EQ(text->find('<'), std::string::npos);
  EXPECT_EQ(text->find('&'), std::string::npos);
  EXPECT_NE(text->find("\\u003cb\\u003e\\u0026Amsterdam"), std::string::npos);
  EXPECT_FALSE(text->ends_with("\n"));
  // Members in record order.
  size_t last = 0;
  // The first key stands at offset 4, after the brace, the line break and two blanks, so the
  // strict comparison with 0 holds for it as well.
  for (const char* key : {"\"install_id\"", "\"device_id\"", "\"session\"", "\"selected\"",
                          "\"auto_connect\"", "\"was_connected\"", "\"routing\"", "\"servers\""}) {
    size_t at = text->find(key);
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // The tokens are never in the clear.
  EXPECT_EQ(text->find("rt-secret"), std::string::npos);
  EXPECT_EQ(text->find("user@example.org"), std::string::npos);

  auto back = s.load();
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->InstallID, p.InstallID);
  EXPECT_EQ(back->DeviceID, "dev-1");
  EXPECT_EQ(back->Selected, p.Selected);
  EXPECT_TRUE(back->AutoConnect);
  EXPECT_TRUE(back->WasConnected);
  EXPECT_EQ(back->Routing, p.Routing);
  // Compared as parsed values, because the text may come back with other spacing than it went in
  // with.
  EXPECT_EQ(base::ParseJson(back->Servers).value(), base::ParseJson(p.Servers).value());
  auto t = back->session();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->AccessToken, "at-<secret>");
  EXPECT_EQ(t->RefreshToken, "rt-secret");
  EXPECT_TRUE(t->Expiry.Equal(sampleTokens().Expiry));
  EXPECT_EQ(t->Email, "user@example.org");
  EXPECT_EQ(t->Subject, "sub-1");
  // Sealing the session made the key in the same folder, readable by its owner only.
  EXPECT_EQ(modeOf(dir + "/" + kSealKeyFile), 0600u);
}

TEST_F(DaemonStoreTest, UnknownAndOddlyCasedMembersLoadAndUnknownOnesAreDropped) {
  // The file is written by hand before any save, so the folder has to be made here.
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  // Odd case is used at the top level and inside the routing member, so the nested table is tried
  // too. The stream is a temporary and closes at the end of the statement, before the load.
  std::ofstream(dir + "/state.json")
      << R"({"INSTALL_ID":"desk-x","Auto_Connect":true,"future":{"a":1},)"
      << R"("Routing":{"RULES":[{"kind":"ip","values":["10.0.0.0/8"],"action":"block"}]}})";
  store s = storeIn(dir);
  auto p = s.load();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->InstallID, "desk-x");
  EXPECT_TRUE(p->AutoConnect);
  ASSERT_EQ(p->Routing.Rules.size(), 1u);
  EXPECT_EQ(p->Routing.Rules[0].Action, "block");
  ASSERT_FALSE(s.save(*p));
  auto text = base::ReadFile(s.path);
  // The member was dropped on loading, so saving the record removes it from the file.
  EXPECT_EQ(text->find("future"), std::string::npos);
  EXPECT_NE(text->find("\"install_id\": \"desk-x\""), std::string::npos);
}

TEST_F(DaemonStoreTest, UnusableFilesFailTheLoadAsBadStateAndMoveAside) {
  ASSERT_FALSE(base::MkdirAll(dir, 0700));
  const std::string path = dir + "/state.json";
  // Within the limit, a valid record: the limit itself is no fault.
  std::string padded = R"({"install_id":"desk-x","selected":")";
  // The 2 is for the closing quote and brace. The text so far has 35 characters, so 16777216 - 35
  // - 2 = 16777179 letters fill the file to exactly the limit.
  const size_t fill = kStateLimit - padded.size() - 2;
  padded += std::string(fill, 'a') + "\"}";
  ASSERT_EQ(padded.size(), kStateLimit);
  std::ofstream(path, std::ios::trunc | std::ios::binary) << padded;
  auto big = storeIn(dir).load();
  ASSERT_TRUE(big) << big.error().Text();
  EXPECT_EQ(big->Selected.size(), fill);

  // The brackets balance, so the text is not refused as cut short. A parser that recursed without
  // a bound could run out of stack on it instead of returning an error.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  struct bad {
    const char* what;
    std::string text;
  };
  // In the last case a trailing blank leaves the JSON valid, so only the size can be the reason
  // for the refusal.
  for (const bad& b : std::vector<bad>{
           {"empty", ""},
           {"truncated", R"({"install_id": "desk-x", "auto_con)"},
           {"garbage", "\x89PNG\r\n\x1a\n\xff\xfe{{"},
           {"wrong type", "[1,2]"},
           {"wrong member type", R"({"auto_connect":"yes"})"},
           {"number for text", "{\"install_id\": 5}"},
           {"deep nesting", deep},
           {"deep inside a member", "{\"routing\":" + deep + "}"},
           {"one byte over the limit", padded + " "},
       }) {
    std::ofstream(path, std::ios::trunc | std::ios::binary) << b.text;
    auto r = storeIn(dir).load();
    ASSERT_FALSE(r) << b.what;
    EXPECT_TRUE(base::Is(r.error(), ErrBadState)) << b.what << ": " << r.error().Text();
  }
  // A folder where the file should be cannot be read; it moves aside as a
  // file would, with what it holds.
  fs::remove(path);
  // The inner folder makes the path a non-empty one, and shows after the move that the content
  // went along.
  fs::create_directories(path + "/inside");
  auto r = storeIn(dir).load();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBadState)) << r.error().Text();
  auto moved = storeIn(dir).moveAside();
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_TRUE(moved->starts_with(path + ".bad-")) << *moved;
  EXPECT_TRUE(fs::is_directory(*moved + "/inside"));
  EXPECT_FALSE(fs::exists(path));
  // A second one in the same second gets a name of its own.
  std::ofstream(path) << "{";
  auto again = storeIn(dir).moveAside();
  ASSERT_TRUE(again);
  // Within the same second the second name gets the suffix -1; when the clock has moved on, the
  // stamp differs. The names are unequal either way.
  EXPECT_NE(*again, *moved);
  EXPECT_EQ(base::ReadFile(*again).value(), "{");
  // A missing file is no fault, and there is nothing to move.
  EXPECT_TRUE(storeIn(dir).load());
  // With the file gone the rename fails, and moveAside passes that on as an error.
  EXPECT_FALSE(storeIn(dir).moveAside());
}

TEST_F(DaemonStoreTest, FailedWriteLeavesNoTemporaryFileAndKeepsTheOldState) {
  store s = storeIn(dir);
  auto p = s.load();
  ASSERT_TRUE(p);
  ASSERT_FALSE(s.save(*p));
  // Kept to show after both failures below that the good file was not changed.
  auto before = base::ReadFile(s.path);

  // Servers that are no JSON fail the encoding before anything is written.
  persisted bad = *p;
  bad.Servers = "{not json";
  EXPECT_TRUE(s.save(bad));
  EXPECT_EQ(base::ReadFile(s.path).value(), *before);

  // A rename over a non-empty folder fails even for root.
  store blocked = storeIn(dir + "/blocked");
  // The state file's own path becomes a folder with something in it, so the save gets as far as
  // its last step and fails there.
  ASSERT_FALSE(base::MkdirAll(blocked.path + "/inside", 0700));
  EXPECT_TRUE(blocked.save(*p));
  EXPECT_TRUE(fs::is_directory(blocked.path));
  // The temporary of that save would lie beside its target, in a folder that leftovers() does not
  // look into.
  for (const auto& e : fs::directory_iterator(dir + "/blocked")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".state-")) << e.path();
  }
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(base::ReadFile(s.path).value(), *before);
}

TEST_F(DaemonStoreTest, StoredSessionsThatCannotBeOpenedMeanSignedOut) {
  persisted p;
  p.sealDir = dir;
  ASSERT_FALSE(p.setSession(sampleTokens()));
  std::string good = p.Session;
  ASSERT_TRUE(good.starts_with("dpapi:"));

  // Sealed under another machine key: the state folder of another computer.
  persisted elsewhere;
  // Another folder means another random key, so this session is well formed but does not open
  // under the key in dir.
  elsewhere.sealDir = root + "/elsewhere";
  ASSERT_FALSE(elsewhere.setSession(sampleTokens()));

  auto flip = good;
  // Padding takes at most the last two characters, so the third from the end is data. An "A"
  // becomes "B" and anything else "A", so the text differs but stays within the alphabet.
  flip[flip.size() - 3] = flip[flip.size() - 3] == 'A' ? 'B' : 'A';
  // Seals and opens without error, so only the decoding of the tokens can refuse it.
  auto notTokens = seal("[1,2,3]", dir);
  ASSERT_TRUE(notTokens);

  // The values stop at different steps: no prefix, nothing after the prefix, no Base64, changed or
  // foreign sealed bytes, and content that is not a token record.
  for (const std::string& v : {std::string("dpapi"), std::string("dpapi:"), std::string("abc"),
                               std::string("dpapi:%%%"), flip, elsewhere.Session, *notTokens}) {
    persisted q;
    q.sealDir = dir;
    q.Session = v;
    EXPECT_FALSE(q.session()) << v;
  }

  // The untouched text opens with the same folder, which shows that the refusals above come from
  // the values and not from the key.
  persisted q;
  q.sealDir = dir;
  q.Session = good;
  EXPECT_TRUE(q.session());
  ASSERT_FALSE(q.setSession(std::nullopt));
  EXPECT_EQ(q.Session, "");
  EXPECT_FALSE(q.session());
}

TEST_F(DaemonStoreTest, SealingFailureClearsTheStoredSession) {
  // The key's folder is a file, so no key can be made.
  ASSERT_FALSE(base::MkdirAll(root, 0700));
  std::ofstream(root + "/file") << "x";
  persisted p;
  // Never a real seal; it only has to be there so that the clearing can be seen.
  p.Session = "dpapi:old";
  // Making this folder fails because a file has its name, so the error arises before anything is
  // sealed.
  p.sealDir = root + "/file";
  EXPECT_TRUE(p.setSession(sampleTokens()));
  EXPECT_EQ(p.Session, "");
}

TEST_F(DaemonStoreTest, SealKeepsTheDpapiFormAndOneKey) {
  auto a = seal("hello", dir);
  ASSERT_TRUE(a) << a.error().Text();
  auto key = base::ReadFile(dir + "/" + kSealKeyFile);
  auto b = seal("hello", dir);
  ASSERT_TRUE(b);
  // The second call must find and reuse the first key; a new one would make the first text
  // unreadable.
  EXPECT_EQ(base::ReadFile(dir + "/" + kSealKeyFile).value(), *key);
  EXPECT_NE(*a, *b);  // a fresh nonce every time
  EXPECT_TRUE(a->starts_with("dpapi:"));
  // Skips the six characters of "dpapi:".
  EXPECT_TRUE(base::Base64Decode(a->substr(6)).has_value());
  EXPECT_EQ(unseal(*a, dir).value(), "hello");
  EXPECT_EQ(unseal(*b, dir).value(), "hello");
  // Also covers the key's temporary, which must be gone once the key is linked into place.
  EXPECT_TRUE(leftovers().empty());
  // unseal never makes a key.
  EXPECT_FALSE(unseal(*a, root + "/nokey"));
  // Not even the folder is made, so a failed read leaves no trace.
  EXPECT_FALSE(fs::exists(root + "/nokey"));
}

}  // namespace
}  // namespace stavel::daemon
