#include "internal/base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

using namespace std::chrono_literals;

struct Opts {
  bool debug = false;
  std::string name = "x";
  std::chrono::nanoseconds wait = 0s;
  FlagSet fs{"staveld"};
  Opts() {
    fs.Bool("debug", &debug, "log debug messages");
    fs.String("name", &name, "the `adapter` name");
    fs.Duration("wait", &wait, "how long");
  }
};

TEST(Flags, GoFlagForms) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    bool debug;
    std::string name;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, FlagSet::Outcome::Ok, false, "x", {}},
      {{"-debug", "core"}, FlagSet::Outcome::Ok, true, "x", {"core"}},
      {{"--debug=false", "--name", "y", "a", "-debug"}, FlagSet::Outcome::Ok, false, "y", {"a", "-debug"}},
      {{"-name=z=w", "--", "-debug"}, FlagSet::Outcome::Ok, false, "z=w", {"-debug"}},
      {{"-", "x"}, FlagSet::Outcome::Ok, false, "x", {"-", "x"}},
      {{"-h"}, FlagSet::Outcome::Help, false, "x", {}},
      {{"--help"}, FlagSet::Outcome::Help, false, "x", {}},
      {{"-bogus"}, FlagSet::Outcome::Error, false, "x", {}},
      {{"-name"}, FlagSet::Outcome::Error, false, "x", {}},
      {{"-debug=maybe"}, FlagSet::Outcome::Error, false, "x", {}},
      {{"---x"}, FlagSet::Outcome::Error, false, "x", {}},
  };
  for (const auto& c : cases) {
    Opts o;
    std::ostringstream out;
    EXPECT_EQ(o.fs.Parse(c.args, out), c.outcome) << out.str();
    if (c.outcome != FlagSet::Outcome::Ok) continue;
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.fs.Args(), c.rest);
  }
}

TEST(Flags, ErrorLineThenUsage) {
  Opts o;
  o.fs.SetUsage([](std::ostream& out) { out << "usage: staveld [-debug] [command]\n"; });
  std::ostringstream out;
  ASSERT_EQ(o.fs.Parse({"-x"}, out), FlagSet::Outcome::Error);
  EXPECT_EQ(out.str(), "flag provided but not defined: -x\nusage: staveld [-debug] [command]\n");
  Opts d;
  std::ostringstream defs;
  d.fs.PrintDefaults(defs);
  EXPECT_EQ(defs.str(),
            "  -debug\n    \tlog debug messages\n  -name adapter\n    \tthe adapter name (default \"x\")\n"
            "  -wait duration\n    \thow long\n");
}

TEST(Flags, Durations) {
  std::chrono::nanoseconds d;
  ASSERT_TRUE(ParseDuration("1m", &d));
  EXPECT_EQ(d, 1min);
  ASSERT_TRUE(ParseDuration("1h2m3.5s", &d));
  EXPECT_EQ(d, 1h + 2min + 3500ms);
  ASSERT_TRUE(ParseDuration("250ms", &d));
  EXPECT_EQ(d, 250ms);
  for (const char* bad : {"", "1", "m", "1x", "--1s"}) EXPECT_FALSE(ParseDuration(bad, &d)) << bad;
}

}  // namespace
}  // namespace stavel::base
