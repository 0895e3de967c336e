/*
 * Exercises the routing code from the inside out: first the single-value normalisers by table,
 * then Check and CheckAll with their limits and order of failures, then category lookup and route
 * resolution, and last the form of the built-in network list. Error texts are compared in full, so
 * a change of wording in the code has to be made here as well. Each test builds its own settings
 * and index and leaves nothing behind for another, so they can run in any order.
 */
#include "internal/routing/routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/routing/addr.h"

namespace stavel::routing {
namespace {

using corecfg::Action;
using corecfg::Route;

// Gives an empty string on success, so it can be streamed into a failure message without first
// asking whether there is an error to read.
std::string errText(const base::Result<std::string>& r) { return r ? "" : r.error().Text(); }

// The "!" mark means that a stored form which itself starts with "!" cannot be written in a table,
// although the category pattern would accept one.
struct Case {
  std::string in;
  std::string want;  // stored form, or "!" followed by the error text
};

// Works for any normaliser, since they share one signature. It uses EXPECT and not ASSERT so that
// one bad row does not hide the rows after it; because EXPECT carries on after a failure, got is
// tested again before its value or error is read.
void runTable(base::Result<std::string> (*fn)(std::string_view), const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto got = fn(c.in);
    if (c.want.starts_with("!")) {
      EXPECT_FALSE(got) << base::Quote(c.in) << " gave " << (got ? *got : "");
      if (!got) {
        EXPECT_EQ(got.error().Text(), c.want.substr(1)) << base::Quote(c.in);
      }
    } else {
      EXPECT_TRUE(got) << base::Quote(c.in) << ": " << errText(got);
      if (got) {
        EXPECT_EQ(*got, c.want) << base::Quote(c.in);
      }
    }
  }
}

TEST(Domain, HostForms) {
  // The refused rows stop at different steps. A space, "_", "~" and "@" fail the ASCII check at
  // the start of toASCII, the fullwidth low line fails the check after the mapping, and "a..b" and
  // "*." get as far as the host pattern. Two literals are split after a hex escape because the
  // following "b" is itself a hex digit and would be read as part of the escape.
  runTable(domain, {
                       {"example.com", "domain:example.com"},
                       {"EXAMPLE.Com", "domain:example.com"},
                       {"https://example.com/path?q=1", "domain:example.com"},
                       {"http://user@example.com", "!это не домен"},
                       {"*.example.com", "domain:example.com"},
                       {".example.com", "domain:example.com"},
                       {"example.com.", "domain:example.com"},
                       {"example.com:8443", "domain:example.com"},
                       {"https://Example.COM:443/a/b", "domain:example.com"},
                       {"пример.рф", "domain:xn--e1afmkfd.xn--p1ai"},
                       {"ПРИМЕР.РФ", "domain:xn--e1afmkfd.xn--p1ai"},
                       {"straße.de", "domain:xn--strae-oqa.de"},  // non-transitional
                       {"ＥＸＡＭＰＬＥ．ｃｏｍ", "domain:example.com"},
                       {"xn--p1ai", "domain:xn--p1ai"},
                       {"a-b.c0", "domain:a-b.c0"},
                       // refused
                       {"a b.com", "!это не домен"},
                       {"a_b.com", "!это не домен"},
                       {"a~b.com", "!это не домен"},
                       {"a\xef\xbc\xbf"
                        "b.com",
                        "!это не домен"},  // fullwidth low line maps to "_"
                       {"-a.com", "!это не домен"},
                       {"a-.com", "!это не домен"},
                       {"ab--cd.com", "!это не домен"},
                       {"a..b", "!это не домен"},
                       {"*.", "!это не домен"},
                       {"xn--zz.com", "!это не домен"},
                       {"a\xe2\x80\x8d"
                        "b.com",
                        "!это не домен"},  // zero-width joiner out of context
                       {"[::1]:80", "!это не домен"},
                       {"\xff.com", "!это не домен"},
                   });
}

// Covers each known prefix and the fall-through for unknown ones. "FULL:example.com" is no prefix,
// so host cuts it at the colon and stores "domain:full". "full:" leaves host an empty string,
// which only the pattern refuses. "\8" fails because RE2 has no back-references.
TEST(Domain, Prefixes) {
  runTable(domain,
           {
               {"full:WWW.Example.com.", "full:www.example.com"},
               {"full:https://www.example.com/x", "full:www.example.com"},
               {"domain:*.Example.com", "domain:example.com"},
               {"keyword:GoOgLe", "keyword:google"},
               {"keyword:ЯНДЕКС", "keyword:яндекс"},
               {"keyword:", "!пустое слово"},
               {"regexp:^(www\\.)?Example\\.com$", "regexp:^(www\\.)?Example\\.com$"},
               {"regexp:(?i)a+", "regexp:(?i)a+"},
               {"regexp:(", "!неверное регулярное выражение"},
               {"regexp:a(?=b)", "!неверное регулярное выражение"},  // look-ahead is not RE2
               {"regexp:\\8", "!неверное регулярное выражение"},
               // Prefixes match exactly: with capitals it is a host with a port.
               {"Keyword:abc", "domain:keyword"},
               {"FULL:example.com", "domain:full"},
               {"other:example.com", "domain:other"},
               {"full:", "!это не домен"},
           });
}

TEST(Network, Forms) {
  runTable(network, {
                        {"10.1.2.3/8", "10.0.0.0/8"},
                        {"10.1.2.3", "10.1.2.3/32"},
                        {"0.0.0.0/0", "0.0.0.0/0"},
                        {"192.168.1.255/31", "192.168.1.254/31"},
                        {"192.168.1.1/32", "192.168.1.1/32"},
                        {"2001:DB8::1", "2001:db8::1/128"},
                        {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1/128"},
                        {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1/128"},
                        {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1/128"},
                        {"2001:db8:1:2:3:4:5:6/32", "2001:db8::/32"},
                        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1/128"},
                        {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0/128"},
                        {"fe80::1%eth0", "fe80::1/128"},
                        {"::", "::/128"},
                        {"::/0", "::/0"},
                        {"::1.2.3.4", "::102:304/128"},
                        {"::ffff:1.2.3.4", "::ffff:1.2.3.4/128"},
                        {"::ffff:1.2.3.4/120", "::ffff:1.2.3.0/120"},
                        // refused
                        {"010.1.2.3", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"10.1.2.3/08", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"10.1.2.3/+8", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"10.1.2.3/33", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"10.1.2.3/", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"10.1.2", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"256.1.2.3", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"1.2.3.4.5", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"1.2.3.4%eth0", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"fe80::1%eth0/64", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"fe80::1%", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"2001:db8::/129", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"1::2::3", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"1:2:3:4:5:6:7:8::", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"1:2:3:4:5:6:7", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"12345::", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"1.2.3.4::", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                        {"example.com", "!это не IP-адрес и не сеть вида 10.0.0.0/8"},
                    });
  // "::" at the end may stand for one group.
  EXPECT_EQ(*network("1:2:3:4:5:6:7::"), "1:2:3:4:5:6:7:0/128");
}

// The formatter must write every address in a form that parses back to the
// same bytes; a compressed run in the wrong place would silently change it.
TEST(Network, FormatRoundTrips) {
  // A fixed seed gives the same addresses on every run, so a failure can be repeated.
  uint64_t seed = 12345;
  for (int n = 0; n < 20000; ++n) {
    Addr a;
    for (int i = 0; i < 16; i += 2) {
      // Relies on unsigned arithmetic wrapping modulo 2^64, which the language guarantees.
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      // Mostly zero groups so that runs of every length and place occur.
      bool zero = (seed >> 60) < 10;
      // The top four bits of the seed decide whether the group is zero, which holds for 10 of
      // their 16 values; the group's value comes from bits 20 to 35. The two do not overlap, so
      // the choice does not narrow the values.
      uint16_t w = zero ? 0 : static_cast<uint16_t>(seed >> 20);
      // Groups are stored high byte first, so 0x2001 becomes 0x20, 0x01.
      a.b[i] = static_cast<uint8_t>(w >> 8);
      a.b[i + 1] = static_cast<uint8_t>(w);
    }
    std::string s = formatAddr(a);
    auto back = parseAddr(s);
    // Must be an ASSERT, because the next lines dereference back.
    ASSERT_TRUE(back) << s;
    ASSERT_EQ(back->b, a.b) << s;
    ASSERT_EQ(formatAddr(*back), s);
  }
}

TEST(ProcessAndCategory, Forms) {
  runTable(process, {
                        {"Telegram.exe", "Telegram.exe"},
                        {"C:\\Program Files\\App\\app.exe", "C:\\Program Files\\App\\app.exe"},
                        {"a\tb", "!неверное имя программы"},
                        {"a\nb", "!неверное имя программы"},
                        {"a\rb", "!неверное имя программы"},
                    });
  // The "geosite:" prefix is removed only in lower case, and what remains must not be empty, so
  // "geosite:" alone fails. Every "@" needs a name after it and one before the first, which rules
  // out "google@" and "@cn".
  runTable(category, {
                         {"geosite:Google@CN", "google@cn"},
                         {"category-ru", "category-ru"},
                         {"google@cn@!ads", "google@cn@!ads"},
                         {"GEOSITE:google", "!неверное имя категории"},
                         {"google@", "!неверное имя категории"},
                         {"@cn", "!неверное имя категории"},
                         {"google cn", "!неверное имя категории"},
                         {"geosite:", "!неверное имя категории"},
                         {"гугл", "!неверное имя категории"},
                     });
}

TEST(Check, OrderOfFailures) {
  struct C {
    std::string kind;
    std::vector<std::string> values;
    std::string action;
    std::string err;
  };
  // The first row is wrong in both action and kind and must report the action. A no-break space
  // counts as blank, so a rule of blanks is empty and not bad. Messages quote the trimmed value,
  // with tabs and invalid bytes shown as escapes.
  std::vector<C> cases = {
      {"nope", {"x"}, "nope", "неизвестное действие \"nope\""},
      {"nope", {"x"}, "direct", "неизвестный тип \"nope\""},
      {"domain", {"x"}, "Direct", "неизвестное действие \"Direct\""},
      {"Domain", {"x"}, "direct", "неизвестный тип \"Domain\""},
      {"domain", {" ", "", "\t\u00a0"}, "proxy", "пустое правило"},
      {"domain", {}, "proxy", "пустое правило"},
      {"domain", {"ok.com", "  bad value  "}, "proxy", "\"bad value\": это не домен"},
      {"process", {"a\tb"}, "block", "\"a\\tb\": неверное имя программы"},
      {"ip", {"\xff"}, "block", "\"\\xff\": это не IP-адрес и не сеть вида 10.0.0.0/8"},
  };
  for (const auto& c : cases) {
    auto r = Check(c.kind, c.values, c.action);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error().Text(), c.err);
  }
}

TEST(Check, TrimsAndDropsRepeats) {
  auto r =
      Check("domain",
            {"  b.com ", "A.com", "\u00a0a.com\u3000", "https://b.com/", "keyword:X", "keyword:x"},
            "direct");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Kind, "domain");
  EXPECT_EQ(r->Action, "direct");
  EXPECT_EQ(r->Values, (std::vector<std::string>{"domain:b.com", "domain:a.com", "keyword:x"}));
}

std::vector<std::string> ips(int n, int repeatAt = -1) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) {
    int k = i == repeatAt ? 0 : i;
    v.push_back("10.0." + std::to_string(k / 256) + "." + std::to_string(k % 256));
  }
  return v;
}

TEST(Check, ValueLimit) {
  // The limit itself is allowed; 2001 distinct values is the first count to fail.
  EXPECT_TRUE(Check("ip", ips(2000), "proxy"));
  auto over = Check("ip", ips(2001), "proxy");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "больше 2000 значений");
  // The count is taken after normalisation: a repeat in another spelling
  // does not count.
  auto v = ips(2000);
  v.push_back("10.0.0.0/32");
  EXPECT_TRUE(Check("ip", v, "proxy"));
  // The last of the 2001 entries repeats the first, which leaves exactly 2000 distinct values.
  EXPECT_TRUE(Check("ip", ips(2001, 2000), "proxy"));
  // A bad value reports before the count.
  v = ips(2500);
  v.push_back("bad");
  EXPECT_EQ(Check("ip", v, "proxy").error().Text(),
            "\"bad\": это не IP-адрес и не сеть вида 10.0.0.0/8");
}

// Repeats the same rule n times. That is enough to test the limit, because CheckAll counts rules
// as given and removes repeats only among the values inside one rule.
Routing rules(int n, Rule r) {
  Routing out;
  out.Rules.assign(static_cast<size_t>(n), r);
  return out;
}

TEST(CheckAll, Limits) {
  Rule good{"domain", {"example.com"}, "direct"};
  EXPECT_TRUE(CheckAll(rules(200, good)));
  // The count fails before any rule is looked at.
  auto r = CheckAll(rules(201, Rule{"bad", {}, "bad"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "слишком много правил: больше 200");
}

TEST(CheckAll, MessagesAndResult) {
  Routing r;
  // Only the third rule is bad. Its message is built in two layers: Check puts the quoted value in
  // front of the reason, and CheckAll puts the rule number, counted from 1, in front of that.
  r.Rules = {{"domain", {"Example.com"}, "direct"},
             {"ip", {"10.1.2.3/8"}, "block"},
             {"domain", {"a b"}, "proxy"}};
  auto bad = CheckAll(r);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "правило 3: \"a b\": это не домен");

  // Removes the bad rule, so the two left must pass and come back in their stored forms.
  r.Rules.pop_back();
  r.RU = true;
  auto ok = CheckAll(r);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->Rules[0].Values, std::vector<std::string>{"domain:example.com"});
  EXPECT_EQ(ok->Rules[1].Values, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_TRUE(ok->RU);
  EXPECT_EQ(ok->Default, "proxy");

  for (std::string d : {"proxy", "direct", "block"}) {
    r.Default = d;
    EXPECT_EQ(CheckAll(r)->Default, d);
  }
  // A rule's own failure is checked after Default.
  r.Default = "Proxy";
  // This rule is wrong in kind, values and action, yet the error expected below is the one about
  // Default.
  r.Rules.push_back({"x", {}, "x"});
  EXPECT_EQ(CheckAll(r).error().Text(), "неизвестное действие для остального трафика \"Proxy\"");
  // The normalised setting checks again to itself.
  r.Default = "";
  r.Rules.pop_back();
  EXPECT_EQ(CheckAll(*CheckAll(r)), CheckAll(r));
}

TEST(Defaults, ActionsAndUses) {
  Routing r;
  EXPECT_EQ(Default(r), Action::Proxy);
  r.Default = "direct";
  EXPECT_EQ(Default(r), Action::Direct);
  r.Default = "block";
  EXPECT_EQ(Default(r), Action::Block);
  // Default does not validate: a capital letter is enough to miss the match and end up at Proxy,
  // where CheckAll would return an error.
  r.Default = "Block";
  EXPECT_EQ(Default(r), Action::Proxy);

  EXPECT_FALSE(Uses(r));
  r.Rules = {{"domain", {"domain:a.com"}, "proxy"}};
  EXPECT_FALSE(Uses(r));
  // The category rule comes second, so Uses has to look past the first rule to find it.
  r.Rules.push_back({"category", {"google"}, "proxy"});
  EXPECT_TRUE(Uses(r));
  r.Rules.pop_back();
  // With the category rule gone again, the switch alone must be enough.
  r.RU = true;
  EXPECT_TRUE(Uses(r));
}

// Takes the map by value so that a test can write it inline, and wraps it as the shared constant
// pointer that Has and Resolve expect.
IndexPtr index(CategoryIndex m) { return std::make_shared<const CategoryIndex>(std::move(m)); }

TEST(Has, Attributes) {
  // "category-ru" has no attributes: it is found by its bare name but not with "@cn". An attribute
  // with "!" is looked up literally and not as a negation, so "google@cn@!cn" fails even though
  // "cn" is present.
  auto cats = index({{"google", {"cn", "ads"}}, {"category-ru", {}}});
  EXPECT_TRUE(Has(cats, "google"));
  EXPECT_TRUE(Has(cats, "google@cn"));
  EXPECT_TRUE(Has(cats, "google@cn@ads"));
  EXPECT_FALSE(Has(cats, "google@cn@!cn"));
  EXPECT_FALSE(Has(cats, "google@"));
  EXPECT_FALSE(Has(cats, "category-ru@cn"));
  EXPECT_FALSE(Has(cats, "yandex"));
  EXPECT_FALSE(Has(nullptr, "google"));
}

TEST(Resolve, RulesInOrder) {
  Routing r;
  r.Default = "block";  // plays no part
  // Six rules give four routes. The first category rule keeps only "google@cn", the second has
  // nothing left and disappears, and so does the rule of unknown kind. The action "nonsense" turns
  // into Proxy. The values are already in stored form, since Resolve does not normalise.
  r.Rules = {{"ip", {"10.0.0.0/8"}, "direct"},
             {"category", {"missing", "google@cn", "google@xx"}, "block"},
             {"category", {"missing"}, "proxy"},
             {"domain", {"domain:a.com", "keyword:b"}, "proxy"},
             {"process", {"App.exe"}, "nonsense"},
             {"other", {"x"}, "direct"}};
  auto cats = index({{"google", {"cn"}}});
  std::vector<Route> want = {
      {.IPs = {"10.0.0.0/8"}, .action = Action::Direct},
      {.Domains = {"ext:dlc.dat:google@cn"}, .action = Action::Block},
      {.Domains = {"domain:a.com", "keyword:b"}, .action = Action::Proxy},
      {.Processes = {"App.exe"}, .action = Action::Proxy},
  };
  EXPECT_EQ(Resolve(r, cats), want);
  // Without a list no category rule resolves; the rest does.
  want.erase(want.begin() + 1);
  EXPECT_EQ(Resolve(r, nullptr), want);
}

TEST(Resolve, RussianPreset) {
  Routing r;
  r.RU = true;
  r.Rules = {{"domain", {"domain:a.com"}, "proxy"}};
  // Spelled out again because the list in the code is local to its source file. The order counts
  // too, as vectors are compared element by element.
  const std::vector<std::string> zones = {
      "domain:ru",           "domain:su",         "domain:xn--p1ai",
      "domain:xn--80adxhks", "domain:xn--p1acf",  "domain:xn--d1acj3b",
      "domain:xn--80asehdb", "domain:xn--80aswg", "domain:xn--c1avg"};

  auto with = Resolve(r, index({{"category-ru", {}}}));
  // Four routes are the user's own rule at index 0 followed by zones, category and networks. The
  // size is asserted first because the lines below index into the result.
  ASSERT_EQ(with.size(), 4u);
  EXPECT_EQ(with[1], (Route{.Domains = zones, .action = Action::Direct}));
  EXPECT_EQ(with[2], (Route{.Domains = {"ext:dlc.dat:category-ru"}, .action = Action::Direct}));
  EXPECT_EQ(with[3], (Route{.IPs = RUNetworks(), .action = Action::Direct}));

  // A null index and an index without "category-ru" must act alike: the category route is left out
  // and the networks move up to index 2.
  for (const auto& cats : {IndexPtr(), index({{"google", {}}})}) {
    auto without = Resolve(r, cats);
    ASSERT_EQ(without.size(), 3u);
    EXPECT_EQ(without[1].Domains, zones);
    EXPECT_EQ(without[2].IPs, RUNetworks());
  }
}

// The built-in list must have the form the proxy core and the preset rely
// on: canonical CIDR, one a line, ascending, no overlap, nothing adjacent
// left unmerged.
TEST(RUNetworks, Form) {
  std::string_view text = RUNetworksText();
  // Has to stop the test on failure, since back() on an empty view is undefined.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  auto nets = RUNetworks();
  ASSERT_GT(nets.size(), 1000u);
  // Together with the final newline checked above, equal counts rule out blank lines and two
  // networks on one line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(nets.size()));
  // The first address after the previous network. It is kept in 64 bits because a network reaching
  // the top of the IPv4 range ends at 2^32, which does not fit in 32.
  uint64_t prevEnd = 0;
  std::set<std::pair<uint64_t, int>> blocks;
  for (const auto& n : nets) {
    auto p = parsePrefix(n);
    ASSERT_TRUE(p && p->first.v4) << n;
    ASSERT_EQ(formatAddr(p->first) + "/" + std::to_string(p->second), n) << "host bits set";
    ASSERT_GE(p->second, 8) << n;
    uint64_t start =
        uint64_t(p->first.b[0]) << 24 | p->first.b[1] << 16 | p->first.b[2] << 8 | p->first.b[3];
    ASSERT_GE(start, prevEnd) << n << " out of order or overlapping";
    prevEnd = start + (uint64_t(1) << (32 - p->second));
    blocks.insert({start, p->second});
  }
  // No two neighbours that form one larger block.
  for (const auto& [start, bits] : blocks) {
    uint64_t size = uint64_t(1) << (32 - bits);
    if (start % (2 * size) == 0) {
      EXPECT_FALSE(blocks.contains({start + size, bits})) << start << "/" << bits;
    }
  }
}

}  // namespace
}  // namespace stavel::routing
