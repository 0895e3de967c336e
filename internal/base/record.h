// A record's JSON form as one table of its fields. The table drives both
// directions: the writer puts the members in table order, each with its
// omit rule, and the reader matches names without regard to case, ignores
// unknown members, leaves missing (or null) ones at their zero value and
// names the field's whole path in every error ("Settings.routing.rules[1].
// kind"). A record type T gets its table from a function found by
// argument-dependent lookup beside it:
//
//   const base::Fields<T>& FieldsOf(const T*);
//
// Member types: text, bool, 64-bit integers, float, base::Time, lists of
// text or of records, records, and std::optional of any of them.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"

namespace stavel::base {

// When a member is left out of the written form.
enum class Omit {
  Never,
  // When its value is empty: the empty text, false, 0, the zero time, an
  // empty list, an absent optional (an optional holding "" or false is
  // written).
  Empty,
};

template <typename T>
class Fields;

namespace record {

template <typename M>
struct isOptional : std::false_type {};
template <typename M>
struct isOptional<std::optional<M>> : std::true_type {};
template <typename M>
struct isVector : std::false_type {};
template <typename M>
struct isVector<std::vector<M>> : std::true_type {};

template <typename M>
bool empty(const M& v) {
  if constexpr (std::is_same_v<M, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<M, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<M>)
    return v == 0;
  else if constexpr (std::is_same_v<M, base::Time>)
    return v.IsZero();
  else if constexpr (isOptional<M>::value)
    return !v.has_value();
  else if constexpr (isVector<M>::value)
    return v.empty();
  else
    return false;  // a record is never empty
}

// A 32-bit float in its shortest form.
inline OrderedJson floatJson(float f) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  if (ec != std::errc()) return static_cast<double>(f);
  return std::strtod(std::string(buf, end).c_str(), nullptr);
}

template <typename M>
OrderedJson write(const M& v) {
  if constexpr (std::is_same_v<M, float>)
    return floatJson(v);
  else if constexpr (std::is_same_v<M, base::Time>)
    return FormatRFC3339(v);
  else if constexpr (std::is_same_v<M, std::string> || std::is_arithmetic_v<M>)
    return v;
  else if constexpr (isOptional<M>::value)
    return v ? write(*v) : OrderedJson();
  else if constexpr (isVector<M>::value) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(write(e));
    return a;
  } else {
    return FieldsOf(static_cast<const M*>(nullptr)).Write(v);
  }
}

// Reads one value found at path into out.
template <typename M>
Error read(const Json& j, M& out, const std::string& path) {
  auto mismatch = [&](std::string_view want) {
    std::string val = j.is_number() ? " " + j.dump() : std::string();
    return Error::New(Sprintf("json: cannot unmarshal %s%s into field %s of type %s",
                              JsonTypeName(j), val, path, want));
  };
  if constexpr (std::is_same_v<M, std::string>) {
    if (!j.is_string()) return mismatch("string");
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<M, bool>) {
    if (!j.is_boolean()) return mismatch("bool");
    out = j.get<bool>();
  } else if constexpr (std::is_same_v<M, int64_t>) {
    if (j.is_number_unsigned()) {
      auto u = j.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return mismatch("int64");
      out = static_cast<int64_t>(u);
    } else if (j.is_number_integer()) {
      out = j.get<int64_t>();
    } else {
      return mismatch("int64");
    }
  } else if constexpr (std::is_same_v<M, uint64_t>) {
    if (!j.is_number_unsigned()) return mismatch("uint64");
    out = j.get<uint64_t>();
  } else if constexpr (std::is_same_v<M, float>) {
    if (!j.is_number()) return mismatch("float32");
    out = static_cast<float>(j.get<double>());
  } else if constexpr (std::is_same_v<M, base::Time>) {
    if (!j.is_string()) return mismatch("time");
    auto t = ParseRFC3339(j.get<std::string>());
    if (!t) return Errorf("field %s: %w", path, t.error());
    out = *t;
  } else if constexpr (isOptional<M>::value) {
    typename M::value_type v{};
    if (Error e = read(j, v, path)) return e;
    out = std::move(v);
  } else if constexpr (isVector<M>::value) {
    if (!j.is_array()) return mismatch("array");
    M list;
    list.reserve(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      typename M::value_type v{};
      // A null element is the zero value, as a null member is.
      if (!j[i].is_null())
        if (Error e = read(j[i], v, Sprintf("%s[%d]", path, static_cast<int>(i)))) return e;
      list.push_back(std::move(v));
    }
    out = std::move(list);
  } else {
    return FieldsOf(static_cast<const M*>(nullptr)).Read(j, out, path);
  }
  return {};
}

}  // namespace record

template <typename T>
class Fields {
 public:
  // name: the record's name, where the paths of its errors start.
  explicit Fields(std::string name) : name_(std::move(name)) {}

  // A member written and read in its plain form.
  template <typename M>
  Fields& Add(std::string key, M T::*member, Omit omit = Omit::Never) {
    fields_.push_back(field{std::move(key),
                            [member, omit](const T& v) -> std::optional<OrderedJson> {
                              if (omit == Omit::Empty && record::empty(v.*member))
                                return std::nullopt;
                              return record::write(v.*member);
                            },
                            [member](const Json& j, T& v, const std::string& path) {
                              return record::read(j, v.*member, path);
                            }});
    return *this;
  }
  // A member whose written form is the record's own choice (none: left
  // out); it is read in its plain form.
  template <typename M>
  Fields& Add(std::string key, M T::*member,
              std::function<std::optional<OrderedJson>(const T&)> writer) {
    fields_.push_back(field{std::move(key), std::move(writer),
                            [member](const Json& j, T& v, const std::string& path) {
                              return record::read(j, v.*member, path);
                            }});
    return *this;
  }

  // A member of the record's own making both ways: writer gives its form
  // (none: left out), reader reads it from the value found at path.
  Fields& Add(std::string key, std::function<std::optional<OrderedJson>(const T&)> writer,
              std::function<Error(const Json&, T&, const std::string& path)> reader) {
    fields_.push_back(field{std::move(key), std::move(writer), std::move(reader)});
    return *this;
  }

  const std::string& name() const { return name_; }

  OrderedJson Write(const T& v) const {
    OrderedJson j = OrderedJson::object();
    for (const field& f : fields_)
      if (auto m = f.write(v)) j[f.key] = std::move(*m);
    return j;
  }
  // Reads an object (or null, which leaves v as it is) into v.
  Error Read(const Json& j, T& v) const { return Read(j, v, name_); }
  Error Read(const Json& j, T& v, const std::string& path) const {
    if (j.is_null()) return {};
    if (!j.is_object())
      return Error::New(Sprintf("json: cannot unmarshal %s into %s", JsonTypeName(j), path));
    for (const field& f : fields_) {
      const Json* m = Member(j, f.key);
      if (!m || m->is_null()) continue;
      if (Error e = f.read(*m, v, path + "." + f.key)) return e;
    }
    return {};
  }

 private:
  struct field {
    std::string key;
    std::function<std::optional<OrderedJson>(const T&)> write;
    std::function<Error(const Json&, T&, const std::string&)> read;
  };
  std::string name_;
  std::vector<field> fields_;
};

}  // namespace stavel::base
