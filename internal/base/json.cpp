/*
 * Wraps nlohmann::json so that failures in parsing and dumping come back as values instead of
 * exceptions. Text to be parsed passes a blank check and a depth check before the library sees it,
 * and dumped text can pass through an escaping step on its way out. ObjectReader sits on top: its
 * typed readers look members up through Find and report through a single stored error, which turns
 * the reads after it into no-ops, so calls can be chained and err() checked once at the end.
 */
#include "internal/base/json.h"

#include <limits>

#include "internal/base/strings.h"

namespace stavel::base {

namespace {

constexpr int kMaxDepth = 1000;

// The serializer recurses, so documents nested deeper than any record of ours
// are refused before they are parsed.
bool TooDeep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"')
      in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string ReaderText(const std::exception& e) {
  std::string s = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!s.empty() && s[0] == '[') {
    auto p = s.find("] ");
    if (p != std::string::npos) s = s.substr(p + 2);
  }
  return s;
}

template <typename J>
Result<J> Parse(std::string_view text) {
  if (TrimSpace(text).empty()) return Unexpected(Error::New("EOF"));
  if (TooDeep(text)) return Unexpected(Error::New("exceeded max depth"));
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Unexpected(Error::New(ReaderText(e)));
  }
}

std::string EscapeHTML(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        // U+2028 and U+2029 are the UTF-8 bytes E2 80 A8 and E2 80 A9. Other sequences starting
        // with E2, such as the euro sign E2 82 AC, are copied byte by byte.
        if (i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xa8' || s[i + 2] == '\xa9')) {
          out += s[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <typename J>
std::string Dump(const J& j, int indent, bool escape_html) {
  std::string s;
  try {
    s = j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";
  }
  return escape_html ? EscapeHTML(std::move(s)) : s;
}

template <typename J>
const J* FindMember(const J& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(std::string(key));
  if (it != j.end()) return &*it;
  // The order of this scan decides between names that differ only in case. Json iterates in byte
  // order, so looking up "id" among "Id" and "ID" finds "ID"; OrderedJson yields whichever was
  // inserted first. The pointer returned points into j.
  for (auto i = j.begin(); i != j.end(); ++i) {
    if (EqualFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

}  // namespace

Result<Json> ParseJson(std::string_view text) { return Parse<Json>(text); }

// The result starts at the beginning of text, leading blanks included, so positions in the
// parser's messages still count from there. For example, {"a":1} x gives {"a":1}.
std::string_view FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return text;
  size_t start = i;
  char c = text[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < text.size(); ++i) {
      char x = text[i];
      if (in_string) {
        if (x == '\\')
          ++i;
        else if (x == '"') {
          in_string = false;
          // Depth 0 at a closing quote means the value itself is a string; inside an object or
          // array the scan goes on.
          if (depth == 0) return text.substr(0, i + 1);
        }
        continue;
      }
      if (x == '"')
        in_string = true;
      else if (x == '{' || x == '[')
        ++depth;
      else if (x == '}' || x == ']') {
        // Both kinds of bracket share one counter, so [1} also ends here and the parser rejects
        // it.
        if (--depth <= 0) return text.substr(0, i + 1);
      }
    }
    return text;
  }
  // A number or a literal ends at the first blank or structural character.
  for (; i < text.size(); ++i) {
    char x = text[i];
    if (x == ' ' || x == '\t' || x == '\n' || x == '\r' || x == '{' || x == '[' || x == '"' ||
        x == ',' || x == ':' || x == '}' || x == ']')
      break;
  }
  // The value starts with a structural character such as a comma. Keeping that one character makes
  // the parser report it, whereas a blank result would be reported as "EOF".
  if (i == start) return text.substr(0, i + 1);
  return text.substr(0, i);
}

Result<Json> ParseFirstJson(std::string_view text) { return ParseJson(FirstJsonValue(text)); }
Result<OrderedJson> ParseOrderedJson(std::string_view text) { return Parse<OrderedJson>(text); }

std::string DumpJson(const Json& j, int indent, bool escape_html) {
  return Dump(j, indent, escape_html);
}
std::string DumpJson(const OrderedJson& j, int indent, bool escape_html) {
  return Dump(j, indent, escape_html);
}

const Json* Member(const Json& j, std::string_view key) { return FindMember(j, key); }
const OrderedJson* Member(const OrderedJson& j, std::string_view key) { return FindMember(j, key); }

std::string_view JsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "value";
    default:
      return "number";
  }
}

// Keeps a reference to j, so j must outlive the reader. Null is accepted and reads like an object
// without members.
ObjectReader::ObjectReader(const Json& j, std::string_view what) : j_(j), what_(what) {
  if (!j.is_object() && !j.is_null()) {
    err_ = Error::New(Sprintf("json: cannot unmarshal %s into %s", JsonTypeName(j), what_));
  }
}

const Json* ObjectReader::Find(std::string_view key) const {
  // This check is what makes the first error stick: once err_ is set no member is found, so no
  // reader stores a value or replaces the error.
  if (err_ || !j_.is_object()) return nullptr;
  const Json* v = Member(j_, key);
  if (v && v->is_null()) return nullptr;
  return v;
}

// For numbers the value is part of the message: 3 read as a string under key "n" gives "json:
// cannot unmarshal number 3 into field object.n of type string" with the default what.
bool ObjectReader::Mismatch(std::string_view key, const Json& v, std::string_view want) {
  std::string_view got = JsonTypeName(v);
  std::string val;
  if (v.is_number()) val = " " + v.dump();
  err_ = Error::New(Sprintf("json: cannot unmarshal %s%s into field %s.%s of type %s", got, val,
                            what_, key, want));
  return false;
}

ObjectReader& ObjectReader::Str(std::string_view key, std::string& out) {
  if (const Json* v = Find(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      Mismatch(key, *v, "string");
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view key, bool& out) {
  if (const Json* v = Find(key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      Mismatch(key, *v, "bool");
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int64_t& out) {
  if (const Json* v = Find(key)) {
    // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
    // too, so this branch must come first. Otherwise 9223372036854775808, one above the int64
    // maximum, would skip the range check. Numbers stored as floating point, even 1.0, are a
    // mismatch.
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        Mismatch(key, *v, "int64");
      else
        out = static_cast<int64_t>(u);
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      Mismatch(key, *v, "int64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view key, int& out) {
  // Starting from out means a missing or null member passes the range check and writes the same
  // value back.
  int64_t v = out;
  Int(key, v);
  if (!err_) {
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
      // Find cannot return null here: err_ is still unset, and v can be out of range only if the
      // member was read, as with 3000000000.
      Mismatch(key, *Find(key), "int");
    } else {
      out = static_cast<int>(v);
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Uint(std::string_view key, uint64_t& out) {
  if (const Json* v = Find(key)) {
    // Only values stored as unsigned are taken. Parsed negative numbers are stored as signed and
    // so are refused rather than wrapped.
    if (v->is_number_unsigned())
      out = v->get<uint64_t>();
    else
      Mismatch(key, *v, "uint64");
  }
  return *this;
}

ObjectReader& ObjectReader::Float(std::string_view key, double& out) {
  if (const Json* v = Find(key)) {
    // Accepts integers as well as fractions, so 2 reads as 2.0.
    if (v->is_number())
      out = v->get<double>();
    else
      Mismatch(key, *v, "float64");
  }
  return *this;
}

ObjectReader& ObjectReader::Float(std::string_view key, float& out) {
  if (const Json* v = Find(key)) {
    if (v->is_number())
      out = static_cast<float>(v->get<double>());
    else
      Mismatch(key, *v, "float32");
  }
  return *this;
}

ObjectReader& ObjectReader::Time(std::string_view key, base::Time& out) {
  if (const Json* v = Find(key)) {
    if (!v->is_string()) {
      Mismatch(key, *v, "time");
    } else {
      auto t = ParseRFC3339(v->get<std::string>());
      // A string that is no valid time keeps the time parser's own error, without the member's
      // name.
      if (!t)
        err_ = t.error();
      else
        out = *t;
    }
  }
  return *this;
}

ObjectReader& ObjectReader::OptStr(std::string_view key, std::optional<std::string>& out) {
  if (const Json* v = Find(key)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      Mismatch(key, *v, "string");
  }
  return *this;
}

ObjectReader& ObjectReader::OptBool(std::string_view key, std::optional<bool>& out) {
  if (const Json* v = Find(key)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      Mismatch(key, *v, "bool");
  }
  return *this;
}

ObjectReader& ObjectReader::OptTime(std::string_view key, std::optional<base::Time>& out) {
  // Time leaves t alone when the member is absent, so without this check a missing member would
  // set out to a default time.
  if (Find(key)) {
    base::Time t;
    Time(key, t);
    if (!err_) out = t;
  }
  return *this;
}

ObjectReader& ObjectReader::StrList(std::string_view key, std::vector<std::string>& out) {
  if (const Json* v = Find(key)) {
    if (!v->is_array()) {
      Mismatch(key, *v, "[]string");
      return *this;
    }
    // Elements gather in a local list, so a mismatch halfway leaves out unchanged. On success the
    // list replaces the old contents, and an empty array empties out. Null elements become empty
    // strings, which keeps the positions of the others.
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const Json& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        Mismatch(key, e, "string");
        return *this;
      }
    }
    out = std::move(list);
  }
  return *this;
}

ObjectReader& ObjectReader::Any(std::string_view key, const std::function<Error(const Json&)>& fn) {
  if (const Json* v = Find(key)) {
    if (Error e = fn(*v)) err_ = e;
  }
  return *this;
}

ObjectReader& ObjectReader::List(std::string_view key,
                                 const std::function<Error(const Json&)>& fn) {
  if (const Json* v = Find(key)) {
    if (!v->is_array()) {
      Mismatch(key, *v, "array");
      return *this;
    }
    // Null elements reach fn too. The loop stops at the first error, but whatever fn did for
    // earlier elements stays done.
    for (const Json& e : *v) {
      if (Error er = fn(e)) {
        err_ = er;
        break;
      }
    }
  }
  return *this;
}

}  // namespace stavel::base
