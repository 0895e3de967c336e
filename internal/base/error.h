// Error values shared by every package. Nothing is thrown across our own code:
// an operation returns an Error (empty means success) or a Result<T>.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace stavel::base {

class Error;

namespace detail {
struct ErrorNode {
  std::string text;
  std::vector<Error> causes;  // what %w wrapped, in order
  const void* identity = nullptr;
  std::any payload;  // a typed record found by As<T>
};
}  // namespace detail

class [[nodiscard]] Error {
 public:
  Error() = default;

  // A plain error with this text.
  static Error New(std::string text);
  // A fixed condition tested by identity (Is) also through wrapping. Keep the
  // value in a global and compare against that global.
  static Error Sentinel(std::string text);
  // An error carrying a typed record that As<T> finds; its text is `text`.
  template <typename T>
  static Error WithPayload(std::string text, T value) {
    auto n = std::make_shared<detail::ErrorNode>();
    n->text = std::move(text);
    n->payload = std::move(value);
    return Error(std::move(n));
  }
  // This error's text with a wrapped cause: text is the whole message.
  static Error Wrap(std::string text, Error cause);

  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }
  const std::string& Text() const;
  // The directly wrapped causes (empty for a leaf).
  const std::vector<Error>& Causes() const;
  // The first wrapped cause or an empty error (Go's errors.Unwrap).
  Error Unwrap() const;

  // Identity comparison; two errors with equal text are not equal.
  bool operator==(const Error& o) const { return node_ == o.node_; }

  const detail::ErrorNode* Node() const { return node_.get(); }

 private:
  explicit Error(std::shared_ptr<const detail::ErrorNode> n) : node_(std::move(n)) {}
  friend Error MakeError(std::string, std::vector<Error>);
  std::shared_ptr<const detail::ErrorNode> node_;
};

// Builds an error from text and wrapped causes (what Errorf uses).
Error MakeError(std::string text, std::vector<Error> causes);

// Is reports whether err or anything it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

// As finds the first record of type T in err's chain; nullptr when none.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = std::any_cast<T>(&err.Node()->payload)) return p;
  for (const Error& c : err.Causes()) {
    if (const T* p = As<T>(c)) return p;
  }
  return nullptr;
}

// A value or the error that stopped it. Like Error, it must not be dropped.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}
  Result(std::expected<T, Error>&& e) : std::expected<T, Error>(std::move(e)) {}
  // Compared as the expected values they are; without this the standard
  // library's mixed comparison would take a Result for a plain value.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const std::expected<T, Error>&>(a) ==
           static_cast<const std::expected<T, Error>&>(b);
  }
};

// Unexpected(err) builds the error side of a Result.
inline std::unexpected<Error> Unexpected(Error e) { return std::unexpected<Error>(std::move(e)); }

// ---- Go-style formatting --------------------------------------------------

// One argument of Errorf/Sprintf. Converts implicitly from the usual types.
class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Ptr };
  FmtArg(std::string_view s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const std::string& s) : kind_(Kind::Str), s_(s) {}
  FmtArg(const char* s) : kind_(Kind::Str), s_(s ? s : "") {}
  FmtArg(bool b) : kind_(Kind::Bool), i_(b) {}
  FmtArg(char c) : kind_(Kind::Int), i_(c) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_signed_v<T> && !std::is_same_v<T, bool> &&
           !std::is_same_v<T, char>) FmtArg(T v)
      : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <typename T>
  requires(std::is_integral_v<T>&& std::is_unsigned_v<T> && !std::is_same_v<T, bool>) FmtArg(T v)
      : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  FmtArg(double d) : kind_(Kind::Float), d_(d) {}
  FmtArg(float d) : kind_(Kind::Float), d_(d) {}
  FmtArg(const Error& e) : kind_(Kind::Err), s_(e ? std::string_view(e.Text()) : "<nil>"), e_(e) {}

  Kind kind() const { return kind_; }
  std::string_view str() const { return s_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double d() const { return d_; }
  const Error& err() const { return e_; }

 private:
  Kind kind_;
  std::string_view s_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  Error e_;
};

namespace detail {

// What a format verb may be given, by argument type: 's' text, 'i' signed
// integer, 'u' unsigned integer, 'c' character, 'f' floating point, 'b'
// boolean, 'e' error, '?' anything else (checked at run time only).
template <typename T>
consteval char ArgClass() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>)
    return 'b';
  else if constexpr (std::is_same_v<U, char>)
    return 'c';
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>)
    return 'i';
  else if constexpr (std::is_integral_v<U>)
    return 'u';
  else if constexpr (std::is_floating_point_v<U>)
    return 'f';
  else if constexpr (std::is_same_v<U, Error>)
    return 'e';
  else if constexpr (std::is_convertible_v<const U&, std::string_view>)
    return 's';
  else
    return '?';
}

consteval bool VerbTakes(char verb, char arg) {
  if (arg == '?' || verb == 'v') return true;
  switch (verb) {
    case 's':
      return arg == 's' || arg == 'e';
    case 'q':
      return arg == 's' || arg == 'e' || arg == 'c' || arg == 'i' || arg == 'u';
    case 'w':
      return arg == 'e';
    case 'd':
    case 'c':
      return arg == 'i' || arg == 'u' || arg == 'c';
    case 'x':
    case 'X':
      return arg == 'i' || arg == 'u' || arg == 'c' || arg == 's';
    case 't':
      return arg == 'b';
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
      return arg == 'f';
  }
  return false;
}

// Called where a format does not fit its arguments; not constexpr, so the
// compiler names the call in its error.
void FormatStringDoesNotMatchItsArguments();

// Checks a format's verbs against its arguments' classes.
consteval void CheckFormat(std::string_view f, std::initializer_list<char> args) {
  auto it = args.begin();
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    ++i;
    while (i < f.size() &&
           (f[i] == '-' || f[i] == '+' || f[i] == '0' || f[i] == ' ' || f[i] == '#'))
      ++i;
    while (i < f.size() && ((f[i] >= '0' && f[i] <= '9') || f[i] == '.')) ++i;
    if (i >= f.size()) FormatStringDoesNotMatchItsArguments();  // a verb is missing
    if (f[i] == '%') continue;
    if (it == args.end()) FormatStringDoesNotMatchItsArguments();       // too few arguments
    if (!VerbTakes(f[i], *it)) FormatStringDoesNotMatchItsArguments();  // wrong type
    ++it;
  }
  if (it != args.end()) FormatStringDoesNotMatchItsArguments();  // too many arguments
}

}  // namespace detail

// A format whose verbs are checked against the argument types at compile
// time, so that a wrong verb never reaches a user as "%!d(MISSING)".
template <typename... A>
struct FormatString {
  template <typename S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval FormatString(const S& s) : text(s) {
    detail::CheckFormat(text, {detail::ArgClass<A>()...});
  }
  std::string_view text;
};

// Formats like Go's fmt with the verbs %s %d %v %q %w %t %x %X %f %g %c %%,
// flags '-', '+', '0', ' ', a width and a precision. %w inserts the error's
// text (like %v) and, in Errorf, records the error as a wrapped cause. This
// form takes a format known only at run time and is not checked.
std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args);
template <typename... A>
std::string Sprintf(FormatString<std::type_identity_t<A>...> format, const A&... args) {
  return Sprintf(format.text, {FmtArg(args)...});
}

Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args);
template <typename... A>
Error Errorf(FormatString<std::type_identity_t<A>...> format, const A&... args) {
  return ErrorfList(format.text, {FmtArg(args)...});
}

// Quote returns s in double quotes with Go's strconv.Quote escapes.
std::string Quote(std::string_view s);

}  // namespace stavel::base
