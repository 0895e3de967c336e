/*
 * Checks FlagSet and ParseDuration mainly through tables of inputs and expected results. A row
 * parses into bound variables, then compares the outcome, the values, the leftover words or the
 * text written. The word and help tables build a fresh flag set per row; the float table shares
 * one set and resets its variable instead. Errors, usage and defaults go to string streams, so a
 * changed word, tab or stream in the parser shows up as a failure here.
 */
#include "internal/base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

using namespace std::chrono_literals;

// The flag set is handed the addresses of the members beside it, so an Opts is used where it was
// built; the flags of a copy would still refer to the first object.
struct Opts {
  bool debug = false;
  // Not empty, so that the defaults listing has a value to show: "x" is printed as (default "x"),
  // while false and 0s print no default.
  std::string name = "x";
  std::chrono::nanoseconds wait = 0s;
  FlagSet fs{"staveld"};
  Opts() {
    fs.Bool("debug", &debug, "log debug messages");
    // The backquoted word names the value in the listing: it gives "-name adapter", and the text
    // itself loses the quotes.
    fs.String("name", &name, "the `adapter` name");
    fs.Duration("wait", &wait, "how long");
  }
};

// In the third row "a" is no option and ends them, so the "-debug" behind it stays in Args and
// debug keeps the false it was given. "-name=z=w" splits at the first "=" only, and a lone "-"
// counts as a plain word.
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
    // After Help or Error the values and leftover words are not compared, so those columns are
    // mere fillers in such rows.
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
  // The flag is named with one dash, and the usage set above stands in for the default heading and
  // list.
  EXPECT_EQ(out.str(), "flag provided but not defined: -x\nusage: staveld [-debug] [command]\n");
  Opts d;
  std::ostringstream defs;
  d.fs.PrintDefaults(defs);
  EXPECT_EQ(defs.str(),
            "  -debug\n    \tlog debug messages\n  -name adapter\n    \tthe adapter name (default \"x\")\n"
            "  -wait duration\n    \thow long\n");
}

// A usage or version asked for goes to the answer stream, errors stay on the
// parse's; a flag of the same name wins over both requests.
TEST(Flags, HelpAndVersionAnswers) {
  struct Case {
    std::vector<std::string> args;
    bool version, heightFlag;  // SetVersion given; a flag "h" defined
    FlagSet::Outcome outcome;
    std::string answer, err;
  } cases[] = {
      {{"-h"}, false, false, FlagSet::Outcome::Help, "usage\n", ""},
      {{"--help"}, true, false, FlagSet::Outcome::Help, "usage\n", ""},
      {{"--version"}, true, false, FlagSet::Outcome::Help, "staveld v1\n", ""},
      {{"-version", "core"}, true, false, FlagSet::Outcome::Help, "staveld v1\n", ""},
      {{"--version"}, false, false, FlagSet::Outcome::Error, "",
       "flag provided but not defined: -version\nusage\n"},
      {{"-h", "400", "--help"}, true, true, FlagSet::Outcome::Help, "usage\n", ""},
      {{"-h"}, true, true, FlagSet::Outcome::Error, "", "flag needs an argument: -h\nusage\n"},
      {{"-h", "400"}, true, true, FlagSet::Outcome::Ok, "", ""},
  };
  for (const auto& c : cases) {
    FlagSet fs("staveld");
    int64_t h = 0;
    // With "h" defined, "-h 400" takes 400 as its value and a bare "-h" lacks one, while "--help"
    // still asks for the usage.
    if (c.heightFlag) fs.Int("h", &h, "height");
    fs.SetUsage([](std::ostream& out) { out << "usage\n"; });
    if (c.version) fs.SetVersion([](std::ostream& out) { out << "staveld v1\n"; });
    std::ostringstream answer, err;
    fs.SetAnswerStream(&answer);
    // Needs at least one argument in each row, as front() of an empty vector is undefined.
    std::string what = c.args.front() + (c.heightFlag ? " with -h as a flag" : "");
    EXPECT_EQ(fs.Parse(c.args, err), c.outcome) << what;
    EXPECT_EQ(answer.str(), c.answer) << what;
    EXPECT_EQ(err.str(), c.err) << what;
    // Only the last row parses to the end, so 400 can stand here as a constant.
    if (c.outcome == FlagSet::Outcome::Ok) {
      EXPECT_EQ(h, 400);
    }
  }
}

TEST(Flags, Durations) {
  std::chrono::nanoseconds d;
  ASSERT_TRUE(ParseDuration("1m", &d));
  EXPECT_EQ(d, 1min);
  ASSERT_TRUE(ParseDuration("1h2m3.5s", &d));
  EXPECT_EQ(d, 1h + 2min + 3500ms);
  ASSERT_TRUE(ParseDuration("250ms", &d));
  EXPECT_EQ(d, 250ms);
  // In turn: nothing, a number without a unit, a unit without a number, an unknown unit and a
  // doubled sign.
  for (const char* bad : {"", "1", "m", "1x", "--1s"}) EXPECT_FALSE(ParseDuration(bad, &d)) << bad;
}

TEST(Flags, Floats) {
  double scale = 1.0;
  FlagSet fs("stavel-gui");
  fs.Float("scale", &scale, "shot pixels per dp");
  std::ostringstream usage;
  fs.PrintDefaults(usage);
  EXPECT_EQ(usage.str(), "  -scale float\n    \tshot pixels per dp (default 1)\n");
  // "-3e1" is taken as the value although it starts with a dash. A decimal comma, a leading space
  // and a number too large for a double (1e999) are errors, not a partial or infinite result.
  struct Case {
    std::string value;
    bool ok;
    double want;
  } cases[] = {{"2", true, 2}, {"1.5", true, 1.5}, {"+0.25", true, 0.25}, {"-3e1", true, -30},
               {"two", false, 0}, {"1,5", false, 0}, {"", false, 0}, {" 1", false, 0},
               {"1e999", false, 0}, {"++1", false, 0}};
  for (const auto& c : cases) {
    scale = 1.0;
    std::ostringstream out;
    const auto got = fs.Parse({"-scale", c.value}, out);
    EXPECT_EQ(got == FlagSet::Outcome::Ok, c.ok) << c.value;
    if (c.ok) {
      // Exact comparison works because 2, 1.5, 0.25 and -30 have exact binary forms.
      EXPECT_EQ(scale, c.want) << c.value;
    } else {
      EXPECT_NE(out.str().find("invalid value \"" + c.value + "\" for flag -scale: parse error"),
                std::string::npos)
          << out.str();
    }
  }
}

}  // namespace
}  // namespace stavel::base
