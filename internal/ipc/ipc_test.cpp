/*
 * Pins the exact JSON text of the records and the way it is read back. Most cases build a record,
 * run it through Encode and compare whole strings, so a changed member name, order or omit rule
 * fails here. Others feed hand-written text to Decode to check presence, letter case, nulls and
 * type errors. The last two cover Problem as an error value and the pipe name taken from the
 * environment.
 */
#include "internal/ipc/ipc.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace stavel::ipc {
namespace {

// Unset lists come out as [] and unset optionals vanish, so no member is null. The empty routing
// default is shown as "proxy".
TEST(Records, FreshStatusNeverHasNulls) {
  Status s;
  s.DaemonVersion = "v0.4.3";
  s.CoreVersion = "26.3.27";
  s.State = "disconnected";
  EXPECT_EQ(
      Encode(s),
      R"({"version":0,"daemon_version":"v0.4.3","core_version":"26.3.27","signed_in":false,)"
      R"("servers":[],"selected":"","auto_connect":false,"state":"disconnected","up":0,"down":0,)"
      R"("routing":{"rules":[],"ru":false,"default":"proxy"}})");
}

TEST(Records, OmitRules) {
  // The three states of Alive: unset, false and true. Only the unset one drops the member.
  Server unknown{"🇩🇪 Frankfurt", std::nullopt, 0, ""};
  Server dead{"B", false, 0, "timeout"};
  Server fast{"C", true, 42, ""};
  EXPECT_EQ(Encode(unknown), R"({"name":"🇩🇪 Frankfurt"})");
  EXPECT_EQ(Encode(dead), R"({"name":"B","alive":false,"error":"timeout"})");
  EXPECT_EQ(Encode(fast), R"({"name":"C","alive":true,"delay_ms":42})");

  Access a;
  a.Active = true;
  EXPECT_EQ(Encode(a),
            R"({"active":true,"traffic_used":0,"traffic_limit":0,"device_limit":0,"devices":0})");
  a.ExpiresAt = base::Time::FromUnix(1798279922, 0, 0);
  // The same second as ExpiresAt, but with a quarter second and an offset of 3 * 3600 seconds:
  // 10:12:02Z becomes 13:12:02.25+03:00.
  a.ResetsAt = base::Time::FromUnix(1798279922, 250000000, 3 * 3600);
  EXPECT_NE(Encode(a).find(R"("expires_at":"2026-12-26T10:12:02Z")"), std::string::npos);
  EXPECT_NE(Encode(a).find(R"("resets_at":"2026-12-26T13:12:02.25+03:00")"), std::string::npos);

  Update u;
  u.PageURL = "https://orvane.example/download?a=1&b=<2>";
  EXPECT_EQ(
      Encode(u),
      R"({"installable":false,"page_url":"https://orvane.example/download?a=1\u0026b=\u003c2\u003e"})");
  // A float must print in its own shortest form, 0.1, and not as the longer digits it gets when
  // widened to double.
  u.Progress = 0.1f;
  u.State = "downloading";
  EXPECT_NE(Encode(u).find(R"("state":"downloading","progress":0.1)"), std::string::npos);

  Geosite g{"202612260000", base::Time(), 0};
  EXPECT_EQ(Encode(g),
            R"({"version":"202612260000","updated":"0001-01-01T00:00:00Z","categories":0})");

  Rule r{"domain", {}, "direct"};
  EXPECT_EQ(Encode(r), R"({"kind":"domain","values":[],"action":"direct"})");
}

TEST(Records, ConnectedStatusMembersInOrder) {
  Status s;
  s.Version = 7;
  s.SignedIn = true;
  s.Email = "a@b.c";
  s.Device = Device{"d1", "pc", true};
  s.Servers = {{"A", true, 10, ""}};
  s.State = "connected";
  s.Active = "A";
  s.ConnectedAt = base::Time::FromUnix(1798279922, 0, 0);
  s.Up = 5;
  s.Down = 6;
  s.Error = "x";
  s.ErrorCode = "error";
  s.Routing.Default = "direct";
  s.Routing.Rules = {{"ip", {"10.0.0.0/8"}, "block"}};
  // Set but blank: it has to be written and still be present after reading back.
  s.Update = Update{};
  EXPECT_EQ(
      Encode(s),
      R"({"version":7,"daemon_version":"","core_version":"","signed_in":true,"email":"a@b.c",)"
      R"("device":{"id":"d1","name":"pc","within_limit":true},)"
      R"("servers":[{"name":"A","alive":true,"delay_ms":10}],"selected":"","auto_connect":false,)"
      R"("state":"connected","active":"A","connected_at":"2026-12-26T10:12:02Z","up":5,"down":6,)"
      R"("error":"x","error_code":"error",)"
      R"("routing":{"rules":[{"kind":"ip","values":["10.0.0.0/8"],"action":"block"}],"ru":false,"default":"direct"},)"
      R"("update":{"installable":false,"page_url":""}})");
  // The round trip compares fields one by one, as Status itself has no operator==.
  auto back = Decode<Status>(Encode(s));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Version, 7u);
  EXPECT_EQ(back->Device, s.Device);
  EXPECT_EQ(back->Servers, s.Servers);
  EXPECT_TRUE(back->ConnectedAt.Equal(s.ConnectedAt));
  EXPECT_EQ(back->Routing, s.Routing);
  EXPECT_TRUE(back->Update.has_value());
  EXPECT_FALSE(back->Access.has_value());
}

TEST(Records, SettingsPresenceMatters) {
  // An empty selection and a missing one must stay apart after reading: the first is a value, the
  // second leaves the optional unset.
  auto automatic = Decode<Settings>(R"({"selected": ""})");
  ASSERT_TRUE(automatic);
  ASSERT_TRUE(automatic->Selected.has_value());
  EXPECT_EQ(*automatic->Selected, "");
  auto none = Decode<Settings>("{}");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Selected || none->AutoConnect || none->Routing);

  Settings off;
  off.AutoConnect = false;
  EXPECT_EQ(Encode(off), R"({"auto_connect":false})");
  Settings sel;
  sel.Selected = "";
  EXPECT_EQ(Encode(sel), R"({"selected":""})");
  EXPECT_EQ(Encode(Settings{}), "{}");
}

TEST(Records, ReadersIgnoreCaseUnknownAndNulls) {
  // Mixes letter cases, a null list, a rule without an action and an unknown member. None of them
  // is an error, and what is missing keeps its zero value.
  auto s = Decode<Status>(
      R"({"VERSION":3,"Signed_In":true,"servers":null,"routing":{"Rules":[{"KIND":"ip","Values":["1.2.3.0/24"]}]},"future":{"x":1}})");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->Version, 3u);
  EXPECT_TRUE(s->SignedIn);
  EXPECT_TRUE(s->Servers.empty());
  ASSERT_EQ(s->Routing.Rules.size(), 1u);
  EXPECT_EQ(s->Routing.Rules[0].Kind, "ip");
  EXPECT_EQ(s->Routing.Rules[0].Action, "");

  // Broken text, a top level that is not an object, and wrong types, including one nested inside
  // routing.
  for (const char* bad : {"", "{", "[]", R"({"version":"7"})", R"({"servers":{}})",
                          R"({"connected_at":"yesterday"})", R"({"routing":{"rules":[1]}})"}) {
    EXPECT_FALSE(Decode<Status>(bad)) << bad;
  }
  EXPECT_EQ(Decode<Settings>("").error().Text(), "EOF");
}

TEST(Records, OtherwiseAndProblem) {
  struct Case {
    std::string def, want;
  } cases[] = {{"", "proxy"}, {"direct", "direct"}, {"block", "block"}, {"weird", "weird"}};
  for (const auto& c : cases) {
    Routing r;
    r.Default = c.def;
    EXPECT_EQ(r.Otherwise(), c.want);
  }
  // A missing default reads as empty, and Otherwise then answers "proxy".
  auto r = Decode<Routing>(R"({"rules":[]})");
  EXPECT_EQ(r->Otherwise(), "proxy");

  // Wrapping with %w must keep the payload reachable, so a caller can add context and still find
  // the code.
  base::Error e = base::Errorf("connect: %w", ProblemError("offline", "Нет связи"));
  const Problem* p = base::As<Problem>(e);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Code, "offline");
  EXPECT_EQ(ProblemError("x", "").Text(), "");
  EXPECT_TRUE(ProblemError("x", ""));  // still a failure
  EXPECT_EQ(Encode(Problem{"invalid_json", "EOF"}), R"({"code":"invalid_json","message":"EOF"})");
}

#ifdef _WIN32
constexpr const char* kDefaultPipe = "\\\\.\\pipe\\orvane-stavel";
// On Windows an empty value removes the variable, so null and "" lead to the same state here; on
// other systems they are two separate cases.
void SetPipeVar(const char* v) { _putenv_s("ORVANE_STAVEL_PIPE", v ? v : ""); }
#else
constexpr const char* kDefaultPipe = "/run/orvane-stavel/staveld.sock";
void SetPipeVar(const char* v) {
  if (v) {
    ::setenv("ORVANE_STAVEL_PIPE", v, 1);
  } else {
    ::unsetenv("ORVANE_STAVEL_PIPE");
  }
}
#endif

TEST(Records, PipeNameFromEnvironment) {
  // Cleared first, since a value inherited from the caller's environment would hide the default.
  // PipeName reads the variable on every call, so each change shows at once.
  SetPipeVar(nullptr);
  EXPECT_EQ(PipeName(), kDefaultPipe);
  SetPipeVar("");
  EXPECT_EQ(PipeName(), kDefaultPipe);
  SetPipeVar("/tmp/x y.sock");
  EXPECT_EQ(PipeName(), "/tmp/x y.sock");
  // The environment belongs to the whole process; without this, later tests would get the changed
  // path.
  SetPipeVar(nullptr);
}

}  // namespace
}  // namespace stavel::ipc
