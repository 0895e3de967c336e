// The user's routing setting: validation with the Russian messages that
// reach the user unchanged, normalisation into the proxy core's rule syntax,
// and resolution into the routes the configuration builder consumes.
//
// Everything here is a pure function of its inputs and safe to call from any
// thread once the process has started.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/error.h"
#include "internal/corecfg/route.h"

namespace stavel::routing {

// One rule of the user's routing setting.
struct Rule {
  std::string Kind;  // "domain", "ip", "process" or "category"
  std::vector<std::string> Values;
  std::string Action;  // "proxy", "direct" or "block"
  bool operator==(const Rule&) const = default;
};

// The user's routing setting: the rules in the user's order, the
// Russian-sites switch, and the action for all other traffic.
struct Routing {
  std::vector<Rule> Rules;
  bool RU = false;
  std::string Default;  // empty means "proxy"
  // Default, or "proxy" when Default is empty; any other text unchanged.
  std::string Otherwise() const { return Default.empty() ? "proxy" : Default; }
  bool operator==(const Routing&) const = default;
};

// Limits of one routing setting.
inline constexpr size_t kMaxRules = 200;
inline constexpr size_t kMaxValues = 2000;  // distinct values of one rule, after normalisation

// The category index: a category's code (lower case) to the attribute keys
// (lower case) that any of its domains carries. A loaded list hands out a
// shared, never-changed index; nullptr means no list is loaded, and then
// every lookup fails.
using CategoryIndex = std::unordered_map<std::string, std::unordered_set<std::string>>;
using IndexPtr = std::shared_ptr<const CategoryIndex>;

// Validates the whole setting and returns it normalised: the rules' values in
// their stored forms, RU as it came, Default as it came or "proxy" when empty.
// The error text is Russian and meant for the user as is.
base::Result<Routing> CheckAll(const Routing& r);

// Validates one rule; kind and action come back unchanged, the values
// trimmed, normalised and without repeats (first occurrence kept).
base::Result<Rule> Check(std::string_view kind, const std::vector<std::string>& values,
                         std::string_view action);

// The routes for the configuration builder: the user's rules in order, then
// the Russian-sites preset when RU is on. Default plays no part here.
std::vector<corecfg::Route> Resolve(const Routing& r, const IndexPtr& cats);

// Whether the loaded list has the category value ("code" or "code@attr@...")
// with every named attribute.
bool Has(const IndexPtr& cats, std::string_view value);

// The action for all other traffic: "direct", "block", else Proxy.
corecfg::Action Default(const Routing& r);

// Whether the setting refers to the category list: RU is on or a rule has
// the kind "category". Only then does a new list call for a re-apply.
bool Uses(const Routing& r);

// The built-in Russian IPv4 networks, CIDR, in ascending order.
std::vector<std::string> RUNetworks();
// The built-in text the list is split from (one network a line).
std::string_view RUNetworksText();

// ---- package-private steps, declared here for the tests ------------------

// One rule action's text to an Action, like Default.
corecfg::Action action(std::string_view a);

// The normalisers take one trimmed, non-empty value and give its stored form.
base::Result<std::string> domain(std::string_view v);
base::Result<std::string> host(std::string_view v);
base::Result<std::string> network(std::string_view v);
base::Result<std::string> process(std::string_view v);
base::Result<std::string> category(std::string_view v);

}  // namespace stavel::routing
