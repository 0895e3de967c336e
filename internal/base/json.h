// JSON reading and writing with the rules every record follows: readers match
// member names without regard to case, ignore unknown members and leave a
// missing (or null) member at its zero value; writers keep member order and
// escape <, > and & as \u003c, \u003e and \u0026.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace stavel::base {

using Json = nlohmann::json;                 // keys in byte order
using OrderedJson = nlohmann::ordered_json;  // keys in insertion order

// Parses one JSON value. An empty (or all-blank) text gives "EOF"; other
// failures give the reader's English text. Never throws.
Result<Json> ParseJson(std::string_view text);
Result<OrderedJson> ParseOrderedJson(std::string_view text);
// The extent of the first JSON value in text, so that whatever follows it is
// never looked at; the whole text when the value does not end (the reader
// then reports why).
std::string_view FirstJsonValue(std::string_view text);
// Parses only the first JSON value of text, as ParseJson does.
Result<Json> ParseFirstJson(std::string_view text);

// Compact (indent < 0) or indented text. escape_html turns <, > and & into
// \u003c, \u003e and \u0026 (and U+2028/U+2029 into \u2028/\u2029). Invalid
// UTF-8 in strings becomes U+FFFD. Never throws.
std::string DumpJson(const Json& j, int indent = -1, bool escape_html = true);
std::string DumpJson(const OrderedJson& j, int indent = -1, bool escape_html = true);

// The member named key: the exact name first, otherwise the first member whose
// name equals key without regard to ASCII case. nullptr when j is no object or
// has no such member.
const Json* Member(const Json& j, std::string_view key);
const OrderedJson* Member(const OrderedJson& j, std::string_view key);

// The JSON type name used in messages: "string", "number", "object", ...
std::string_view JsonTypeName(const Json& j);

// Reads the members of one object into fields. The first type mismatch is
// kept in err() and later reads are skipped. A null or missing member leaves
// the field untouched (callers start from zero values).
class ObjectReader {
 public:
  // j must be an object or null; otherwise err() says what it was.
  explicit ObjectReader(const Json& j, std::string_view what = "object");

  ObjectReader& Str(std::string_view key, std::string& out);
  ObjectReader& Bool(std::string_view key, bool& out);
  ObjectReader& Int(std::string_view key, int64_t& out);
  ObjectReader& Int(std::string_view key, int& out);
  ObjectReader& Uint(std::string_view key, uint64_t& out);
  ObjectReader& Float(std::string_view key, double& out);
  ObjectReader& Float(std::string_view key, float& out);
  ObjectReader& Time(std::string_view key, base::Time& out);
  // Optional values: present (and not null) members set them.
  ObjectReader& OptStr(std::string_view key, std::optional<std::string>& out);
  ObjectReader& OptBool(std::string_view key, std::optional<bool>& out);
  ObjectReader& OptTime(std::string_view key, std::optional<base::Time>& out);
  ObjectReader& StrList(std::string_view key, std::vector<std::string>& out);
  // Calls fn with the member when it is present and not null; fn's error is kept.
  ObjectReader& Any(std::string_view key, const std::function<Error(const Json&)>& fn);
  // Calls fn for each element of an array member.
  ObjectReader& List(std::string_view key, const std::function<Error(const Json&)>& fn);

  const Error& err() const { return err_; }
  const Json* Find(std::string_view key) const;

 private:
  bool Mismatch(std::string_view key, const Json& v, std::string_view want);
  const Json& j_;
  std::string what_;
  Error err_;
};

}  // namespace stavel::base
