#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace stavel::base {
namespace {

const Error ErrSignedOut = Error::Sentinel("signed out");

struct AccessRecord {
  std::string reason;
};

TEST(Errorf, VerbsFormatLikeGo) {
  struct Case {
    std::string got, want;
  };
  Case cases[] = {
      {Sprintf("tun %s: %d", "ov1", 42), "tun ov1: 42"},
      {Sprintf("%v|%v|%v", true, int64_t{-7}, uint64_t{7}), "true|-7|7"},
      {Sprintf("%q", "a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\x01")"},
      {Sprintf("%q", "привет"), "\"привет\""},
      {Sprintf("%q", std::string("\xff", 1)), R"("\xff")"},
      {Sprintf("%q", "\u00a0\u2028"), R"("\u00a0\u2028")"},
      {Sprintf("%q", "\U0001F1F7\U0001F1FA"), "\"\U0001F1F7\U0001F1FA\""},
      {Sprintf("%-6s|%6s|%05d", "ab", "яя", 42), "ab    |    яя|00042"},
      {Sprintf("%.2f %x %X", 1.5, 255, std::string("\x01\xab")), "1.50 ff 01AB"},
      {Sprintf("%v %v %v", 0.1, 1e21, 100.0), "0.1 1e+21 100"},
      // A format known only at run time is not checked; a missing argument shows.
      {Sprintf(std::string_view("100%% %d"), {}), "100% %!d(MISSING)"},
      {Sprintf("%v", Error()), "<nil>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Errorf, WrapsThroughSeveralLayers) {
  Error access = Error::WithPayload("no access", AccessRecord{"blocked"});
  Error inner = Errorf("account: %w", ErrSignedOut);
  Error mid = Errorf("reload: %w (and %w)", inner, access);
  Error outer = Errorf("connect: %w", mid);

  EXPECT_EQ(outer.Text(), "connect: reload: account: signed out (and no access)");
  EXPECT_TRUE(Is(outer, ErrSignedOut));
  ASSERT_NE(As<AccessRecord>(outer), nullptr);
  EXPECT_EQ(As<AccessRecord>(outer)->reason, "blocked");
  EXPECT_EQ(As<int>(outer), nullptr);

  // %v keeps the text but not the identity.
  Error flat = Errorf("connect: %v", ErrSignedOut);
  EXPECT_EQ(flat.Text(), "connect: signed out");
  EXPECT_FALSE(Is(flat, ErrSignedOut));
  // Equal texts are not the same error.
  EXPECT_FALSE(Is(Error::New("signed out"), ErrSignedOut));
  EXPECT_EQ(outer.Unwrap(), mid);
}

TEST(Errorf, EmptyErrorIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.Ok());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_FALSE(Is(ok, ErrSignedOut));
  EXPECT_TRUE(Is(Error(), Error()));
}

}  // namespace
}  // namespace stavel::base
