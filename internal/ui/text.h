// The texts the pages choose from the status: plurals, version comparison,
// changelog lines, dates and the maker's web pages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/time.h"

namespace stavel::ui {

// The Russian plural form for n above 0.
std::string plural(int64_t n, std::string_view one, std::string_view few, std::string_view many);
// Whether version a ("v1.2.3" or "1.2.3") is later than b; texts that are not
// three whole numbers never are.
bool newer(std::string_view a, std::string_view b);
// At most n non-empty changelog lines without their bullets, then "…".
std::string firstLines(std::string_view text, int n);
// "дд.мм в чч:мм" in local time.
std::string stamp(const base::Time& t);
// "дд.мм.гггг" in local time.
std::string date(const base::Time& t);
// "Осталось N дней", "Срок истёк", or "" without an expiry.
std::string daysLeft(const base::Time* expires, const base::Time& now);

// The shop (buy or renew) and account (devices) pages; each replaceable by
// ORVANE_STAVEL_SHOP and ORVANE_STAVEL_ACCOUNT.
std::string ShopURL();
std::string AccountURL();

// The problem banner's button by problem code.
struct FixButton {
  std::string Text;  // empty: no button
  std::string Page;  // a page to open; empty: the action "refresh"
};
FixButton fixFor(std::string_view code);

// Routing rules: the values typed in the rule dialog, a rule row's headline
// (the first shown values, then «и ещё N» for the rest),
// and the three lookup tables (an unknown key gives "").
std::vector<std::string> splitValues(std::string_view kind, std::string_view text);
std::string summary(const std::vector<std::string>& values, size_t shown = 3);
std::string kindIcon(std::string_view kind);
std::string defaultNote(std::string_view action);
std::string valueHint(std::string_view kind);

}  // namespace stavel::ui
