#include "platform/term/term.h"

#include <gtest/gtest.h>

namespace stavel::term {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Names(const std::vector<Key>& ks) {
  std::vector<std::string> out;
  for (const auto& k : ks) out.push_back((k.paste ? "paste:" : "") + k.String());
  return out;
}

TEST(KeyDecoder, KeysAcrossReads) {
  KeyDecoder d;
  EXPECT_EQ(Names(d.Feed("q\x03\r\x7f ")), (std::vector<std::string>{"q", "ctrl+c", "enter", "backspace", " "}));
  // A Cyrillic letter split between two reads waits for its second byte.
  EXPECT_TRUE(d.Feed("\xd0").empty());
  EXPECT_FALSE(d.Pending());
  EXPECT_TRUE(d.Flush().empty());  // however long the rest takes
  EXPECT_EQ(Names(d.Feed("\xb9")), std::vector<std::string>{"й"});
  EXPECT_EQ(Names(d.Feed("\x1b[A\x1bOB\x1b[3~")), (std::vector<std::string>{"up", "down", "delete"}));
  // A lone Esc is a key only once the input goes quiet.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(Names(d.Flush()), std::vector<std::string>{"esc"});
  // ... but an arrow that arrives in pieces is still an arrow.
  EXPECT_TRUE(d.Feed("\x1b[").empty());
  EXPECT_EQ(Names(d.Feed("B")), std::vector<std::string>{"down"});
  // Alt with a character is one key, never an Esc that would quit or end a
  // sign-in; Esc before a control key stays an Esc.
  EXPECT_EQ(Names(d.Feed("\x1bq\x1b\xd0\xb9\x1b\r")), (std::vector<std::string>{"alt+q", "alt+й", "esc", "enter"}));
  EXPECT_TRUE(d.Feed("\x1b\xd0").empty());
  EXPECT_EQ(Names(d.Feed("\xb9")), std::vector<std::string>{"alt+й"});
}

TEST(KeyDecoder, BracketedPasteIsOneKey) {
  KeyDecoder d;
  EXPECT_TRUE(d.Feed("\x1b[200~http://127.0.0.1:5/callback?code=q&st").empty());
  EXPECT_TRUE(d.Feed("ate=й\x1b[20").empty());
  auto ks = d.Feed("1~x");
  ASSERT_EQ(ks.size(), 2u);
  EXPECT_TRUE(ks[0].paste);
  EXPECT_EQ(ks[0].runes, "http://127.0.0.1:5/callback?code=q&state=й");
  EXPECT_EQ(ks[1].String(), "x");
}

TEST(KeyDecoder, TerminalAnswersAreNeverTyped) {
  KeyDecoder d;
  auto ks = d.Feed("a\x1b]11;rgb:1e1e/1e1e/2e2e\x1b\\b\x1b[?62;22c\x1b]11;rgb:ffff/ffff/ffff\x07" "c");
  EXPECT_EQ(Names(ks), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(d.BackgroundReply(), "rgb:ffff/ffff/ffff");
  EXPECT_TRUE(d.SawDeviceAttributes());
}

TEST(Style, WidthCountsCellsAndFlags) {
  EXPECT_EQ(Width("abc"), 3);
  EXPECT_EQ(Width("Москва"), 6);
  EXPECT_EQ(Width("日本"), 4);
  EXPECT_EQ(Width("🇩🇪 DE"), 5);
  EXPECT_EQ(Width("\x1b[1;38;2;1;2;3mok\x1b[0m"), 2);
  EXPECT_EQ(StripANSI("\x1b[1mok\x1b[0m"), "ok");
}

TEST(Style, ClipCutsCellsAndKeepsStyles) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  } cases[] = {
      {"abcdef", 4, "abcd"},
      {"abc", 10, "abc"},
      {"Москва", 3, "Мос"},
      {"日本語", 3, "日"},  // a wide character never straddles the edge
      {"🇩🇪 DE", 1, ""},     // nor does a flag
      {"🇩🇪 DE", 3, "🇩🇪 "},
      {"\x1b[1mok\x1b[0m!", 1, "\x1b[1mo\x1b[0m"},  // cut: the style is reset
      {"\x1b[1mok\x1b[0m", 2, "\x1b[1mok\x1b[0m"},  // whole: untouched
      {"abc", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Clip(c.in, c.width), c.want) << c.in << " " << c.width;
}

// Lines are cut at the edge; a line marked kWrap goes out whole for the
// terminal to wrap, and counts its rows against the screen's height.
TEST(Frame, CutsLinesAndLeavesMarkedOnesToWrap) {
  const std::string W(kWrap);
  struct Case {
    std::string view;
    int width, height;
    std::string want;
  } cases[] = {
      {"abcdef\nxy", 4, 5, "\x1b[Habcd\r\nxy\x1b[K\x1b[J"},
      {W + "abcdefghij\nxy", 4, 5, "\x1b[Habcdefghij\x1b[K\r\nxy\x1b[K\x1b[J"},
      // Exactly two rows: no erase from the pending last column.
      {W + "abcdefgh\nxy", 4, 5, "\x1b[Habcdefgh\r\nxy\x1b[K\x1b[J"},
      // Three rows of the four the screen has, so the line below is the last.
      {W + "abcdefghij\nxy\nzz", 4, 4, "\x1b[Habcdefghij\x1b[K\r\nxy\x1b[K"},
      // More rows than are left: cut there, the screen never scrolls.
      {"top\n" + W + "abcdefghijklmnop\nxy", 4, 3, "\x1b[Htop\x1b[K\r\nabcdefgh"},
      {W + "\x1b[1mabcdef\x1b[0m", 4, 5, "\x1b[H\x1b[1mabcdef\x1b[0m\x1b[K\x1b[J"},
  };
  for (const auto& c : cases) EXPECT_EQ(Frame(c.view, c.width, c.height, false), c.want) << c.view;
}

TEST(Style, RendersColoursPaddingAndBorders) {
  Style ok;
  ok.Bold().Foreground("#102030").Background("#ffffff").PaddingLeft(1).PaddingRight(1);
  EXPECT_EQ(ok.Render("ЗАЩИЩЕНО"), "\x1b[1;38;2;16;32;48;48;2;255;255;255m ЗАЩИЩЕНО \x1b[0m");
  Style low = ok;
  low.Profile(ColorProfile::ANSI256);
  EXPECT_EQ(low.Render("x"), "\x1b[1;38;5;234;48;5;231m x \x1b[0m");
  Style plain;
  plain.Profile(ColorProfile::None).Foreground("#ff0000");
  EXPECT_EQ(plain.Render("x"), "x");

  Style box;
  box.RoundedBorder("#808080").PaddingLeft(2).PaddingRight(2).Profile(ColorProfile::None);
  EXPECT_EQ(box.Render("ab\nМосква"),
            "╭──────────╮\n"
            "│  ab      │\n"
            "│  Москва  │\n"
            "╰──────────╯");
}

TEST(Style, DarkBackgroundReplies) {
  EXPECT_EQ(DarkFromOSC11("rgb:0000/0000/0000"), true);
  EXPECT_EQ(DarkFromOSC11("rgb:ff/ff/ff"), false);
  EXPECT_EQ(DarkFromOSC11("rgb:1e1e/1e1e/2e2e"), true);
  EXPECT_EQ(DarkFromOSC11("nonsense"), std::nullopt);
  EXPECT_EQ(DarkFromCOLORFGBG("15;0"), true);
  EXPECT_EQ(DarkFromCOLORFGBG("0;15"), false);
  EXPECT_EQ(DarkFromCOLORFGBG("0;default;8"), true);
  EXPECT_EQ(DarkFromCOLORFGBG(""), std::nullopt);
}

}  // namespace
}  // namespace stavel::term
