/*
 * Checks which rule values name which executable paths, and how Load reads a routing rule's
 * process member. The matching test is a table of plain strings that names its path rules in each
 * row, so the Windows rows run on Linux and the other way round. The parsing test feeds whole JSON
 * documents to Load and looks at the resulting rules or at the error text. The two share no state.
 */
#include "core/route/program.h"

#include <gtest/gtest.h>

#include "core/internal.h"

namespace stavel::core {
namespace {

// The false rows hold the borders of each form. "/usr/bi" is a prefix of the path, but the next
// character is "n" and not a separator. "bin" has no separator, so it is compared with the file
// name "curl" and then with the start of the path, and fits neither.
TEST(ProgramMatches, NameFullPathOrFolder) {
  struct Case {
    const char* value;
    const char* exe;
    PathRules rules;
    bool match;
  };
  const auto X = PathRules::Exact;
  const auto W = PathRules::Windows;
  const Case cases[] = {
      {"curl", "/usr/bin/curl", X, true},
      {"/usr/bin/curl", "/usr/bin/curl", X, true},
      {"/usr/bin", "/usr/bin/curl", X, true},
      {"/usr/bin/", "/usr/bin/curl", X, true},
      {"/usr", "/usr/bin/curl", X, true},
      {"/", "/usr/bin/curl", X, true},
      {"/usr/bi", "/usr/bin/curl", X, false},
      {"/usr/bin/cur", "/usr/bin/curl", X, false},
      {"cur", "/usr/bin/curl", X, false},
      {"bin", "/usr/bin/curl", X, false},
      {"bin/curl", "/usr/bin/curl", X, false},
      {"/usr/bin/curl/extra", "/usr/bin/curl", X, false},
      {"Curl", "/usr/bin/curl", X, false},
      {"/USR/bin", "/usr/bin/curl", X, false},
      {"", "/usr/bin/curl", X, false},
      {"curl", "", X, false},
      // A backslash is an ordinary character of a Linux name.
      {"bin\\curl", "/usr/bin\\curl", X, true},
      {"steam.exe", "C:\\Games\\Steam\\steam.exe", W, true},
      {"STEAM.EXE", "C:\\Games\\Steam\\steam.exe", W, true},
      {"c:\\games\\steam\\Steam.exe", "C:\\Games\\Steam\\steam.exe", W, true},
      {"C:/Games/Steam/steam.exe", "C:\\Games\\Steam\\steam.exe", W, true},
      {"C:\\Games", "C:\\Games\\Steam\\steam.exe", W, true},
      {"c:\\GAMES\\", "C:\\Games\\Steam\\steam.exe", W, true},
      {"C:", "C:\\Games\\Steam\\steam.exe", W, true},
      {"C:\\Gam", "C:\\Games\\Steam\\steam.exe", W, false},
      {"D:\\Games", "C:\\Games\\Steam\\steam.exe", W, false},
      {"steam", "C:\\Games\\Steam\\steam.exe", W, false},
      // Folders named in Cyrillic, written in either case.
      {"C:\\ИГРЫ", "C:\\Игры\\Ёлка\\ёлка.exe", W, true},
      {"ЁЛКА.EXE", "C:\\Игры\\Ёлка\\ёлка.exe", W, true},
      {"C:\\ИГР", "C:\\Игры\\Ёлка\\ёлка.exe", W, false},
      {"ЁЛКА.EXE", "C:\\Игры\\Ёлка\\ёлка.exe", X, false},
  };
  for (const Case& c : cases) {
    // All rows share this one line, so the message prints value and path to tell which row failed.
    EXPECT_EQ(ProgramMatches(c.value, c.exe, c.rules), c.match)
        << '"' << c.value << "\" against \"" << c.exe << '"' << (c.rules == W ? " (Windows)" : "");
  }
}

TEST(ProgramRules, TheProcessMemberIsParsed) {
  auto cfg = Load(R"({"outbounds": [{"tag": "a", "protocol": "freedom"}], "routing": {"rules": [
      {"process": ["curl", "/opt/app/"], "outboundTag": "a"},
      {"process": "steam.exe", "outboundTag": "a"},
      {"network": "tcp", "outboundTag": "a"}]}})");
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Stops the test on a wrong count, since the lines below index the rules.
  ASSERT_EQ((*cfg)->rules.size(), 3u);
  EXPECT_TRUE((*cfg)->rules[0].hasProcess);
  // A list keeps its order and the trailing separator of a folder; a single string, as in the next
  // rule, becomes a list of one.
  EXPECT_EQ((*cfg)->rules[0].processes, (std::vector<std::string>{"curl", "/opt/app/"}));
  EXPECT_EQ((*cfg)->rules[1].processes, std::vector<std::string>{"steam.exe"});
  EXPECT_FALSE((*cfg)->rules[2].hasProcess);
  EXPECT_TRUE((*cfg)->rules[2].processes.empty());

  // Each is raw JSON pasted in unquoted: a number, a list holding a number, an object, and a list
  // holding an empty string.
  for (const char* bad : {R"(5)", R"([1])", R"({"a": 1})", R"([""])"}) {
    std::string doc = std::string(R"({"outbounds": [{"tag": "a", "protocol": "freedom"}],)") +
                      R"("routing": {"rules": [{"process": )" + bad + R"(, "outboundTag": "a"}]}})";
    auto got = Load(doc);
    ASSERT_FALSE(got) << bad;
    // Only " > " and the member's name are required, so the rest of the message can be reworded
    // without breaking the test.
    EXPECT_NE(got.error().Text().find(" > "), std::string::npos) << got.error().Text();
    EXPECT_NE(got.error().Text().find("process"), std::string::npos) << got.error().Text();
  }
}

}  // namespace
}  // namespace stavel::core
