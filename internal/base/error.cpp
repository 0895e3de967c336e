/*
 * Implements error values as shared nodes that are not modified once an Error holds them, together
 * with the Go-style formatter that writes their texts. Sprintf and ErrorfList both run Format; the
 * latter also passes a vector in which %w collects causes, and MakeError stores it in the new
 * node. Is later walks those causes to find a target. Widths, precisions and quoting work on UTF-8
 * runes, not bytes, and share one decoder.
 */
#include "internal/base/error.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <utf8proc.h>

namespace stavel::base {

namespace {
// Text and Causes return references, so an Error without a node needs objects that outlive the
// call.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string text) { return MakeError(std::move(text), {}); }

// Copies of an Error share its node, and equality compares node pointers. A second call with the
// same text therefore makes a different condition.
Error Error::Sentinel(std::string text) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->text = std::move(text);
  n->identity = n.get();
  return Error(std::move(n));
}

Error Error::Wrap(std::string text, Error cause) {
  std::vector<Error> c;
  // An empty cause is dropped, so Causes never gets an entry from Wrap that stands for success.
  if (cause) c.push_back(std::move(cause));
  return MakeError(std::move(text), std::move(c));
}

const std::string& Error::Text() const { return node_ ? node_->text : kEmpty; }
const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }
Error Error::Unwrap() const { return Causes().empty() ? Error() : Causes().front(); }

Error MakeError(std::string text, std::vector<Error> causes) {
  auto n = std::make_shared<detail::ErrorNode>();
  n->text = std::move(text);
  n->causes = std::move(causes);
  return Error(std::move(n));
}

bool Is(const Error& err, const Error& target) {
  // Two empty errors match each other, while an empty one never matches a real one.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  // Depth first, in the order the causes were wrapped, through every level.
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point or -1 for an
// invalid byte (then *len is 1).
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  // Reporting length 1 for a bad byte keeps the callers' loops moving forward; a zero length would
  // never end them.
  if (n <= 0) {
    *len = 1;
    return -1;
  }
  *len = static_cast<size_t>(n);
  return cp;
}

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and the
// ASCII space.
bool IsPrint(int32_t r) {
  if (r == ' ') return true;
  // Spaces other than ' ', control and format characters, surrogates, private-use and unassigned
  // code points fall to default, and Quote escapes them.
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}


size_t Runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
    ++n;
  }
  return n;
}

// Cuts s to at most n runes.
std::string_view CutRunes(std::string_view s, size_t n) {
  // Advancing by whole sequences never splits a character: "héllo" cut to 2 runes keeps the 3
  // bytes of "hé".
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  return s.substr(0, i);
}

void AppendRune(std::string& out, uint32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// One parsed verb with its flags. A width or prec of -1 means not given, which differs from 0:
// %.0f prints no decimals, while a plain %f prints six.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
  char verb = 'v';
};

// Fills body up to the width, counted in runes; a longer body is never cut. The '-' flag wins over
// '0', and zeros are used only when the caller says the text is numeric.
void Padded(std::string& out, std::string_view body, const Spec& sp, bool numeric = false) {
  size_t n = Runes(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out.append(body);
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between sign and digits: "-42" at width 6 has a fill of 3 and becomes "-00042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// A prec below 0 means none was given: 'f' and 'e' then use six decimals, and the general form
// searches for the shortest digits.
std::string FormatGoFloat(double d, char verb, int prec) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  if (verb == 'f' || verb == 'F') {
    std::snprintf(buf, sizeof buf, "%.*f", prec < 0 ? 6 : prec, d);
    return buf;
  }
  if (verb == 'e') {
    std::snprintf(buf, sizeof buf, "%.*e", prec < 0 ? 6 : prec, d);
    return buf;
  }
  if (prec >= 0) {
    std::snprintf(buf, sizeof buf, "%.*g", prec == 0 ? 1 : prec, d);
    return buf;
  }
  // Shortest digits that read back as d, shown the way Go's %v shows them:
  // exponent form when the exponent is below -4 or at least 21.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  // Seventeen significant digits identify any double, so a finite d returns from inside the loop.
  // Stopping at the first p that reads back exactly also means that digits has no trailing zeros,
  // apart from the single digit of zero itself.
  for (int p = 1; p <= 17; ++p) {
    char t[64];
    std::snprintf(t, sizeof t, "%.*e", p - 1, d);
    if (std::strtod(t, nullptr) == d) {
      // t is d.ddde[+-]XX
      std::string s(t);
      auto epos = s.find('e');
      int exp = std::atoi(s.c_str() + epos + 1);
      std::string mant = s.substr(0, epos);
      bool neg = mant[0] == '-';
      if (neg) mant.erase(0, 1);
      std::string digits;
      for (char c : mant)
        if (c != '.') digits += c;
      std::string out = neg ? "-" : "";
      // The exponent places the point: 1e21 stays "1e+21", 0.0015 (digits 15, exp -3) gets two
      // zeros after "0.", 1500 (digits 15, exp 3) is filled up with two zeros, and 12.5 (digits
      // 125, exp 1) is split after two digits.
      if (exp < -4 || exp >= 21) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
          out += '.';
          out.append(digits, 1);
        }
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
        out += e;
      } else if (exp < 0) {
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
      } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
        out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
      } else {
        out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
               digits.substr(static_cast<size_t>(exp) + 1);
      }
      return out;
    }
  }
  return buf;
}

std::string ValueText(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Str:
    // For an error this is its text, or "<nil>" when FmtArg was built from an empty one.
    case FmtArg::Kind::Err:
      return std::string(a.str());
    case FmtArg::Kind::Int:
      return std::to_string(a.i());
    case FmtArg::Kind::Uint:
      return std::to_string(a.u());
    case FmtArg::Kind::Float:
      return FormatGoFloat(a.d(), 'g', -1);
    case FmtArg::Kind::Bool:
      return a.i() ? "true" : "false";
    case FmtArg::Kind::Ptr:
      return "";
  }
  return "";
}

std::string Hex(const FmtArg& a, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  if (a.kind() == FmtArg::Kind::Str || a.kind() == FmtArg::Kind::Err) {
    // Text is dumped byte by byte, two digits each, with no regard to UTF-8.
    for (unsigned char c : a.str()) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return out;
  }
  uint64_t v;
  bool neg = false;
  if (a.kind() == FmtArg::Kind::Int) {
    neg = a.i() < 0;
    // Adding 1 before negating avoids overflow at the smallest int64_t, whose magnitude does not
    // fit the signed type. For -5: -(-4) = 4, then 4 + 1 = 5.
    v = neg ? static_cast<uint64_t>(-(a.i() + 1)) + 1 : static_cast<uint64_t>(a.i());
  } else {
    v = a.u();
  }
  // The body runs at least once, so that zero prints as "0".
  do {
    out.insert(out.begin(), digits[v & 15]);
    v >>= 4;
  } while (v);
  if (neg) out.insert(out.begin(), '-');
  return out;
}

// Expands f, taking one argument per verb from left to right; %% takes none. Mistakes in the
// format show up as "%!" markers in the output instead of failing the call. wrapped may be null,
// and then %w only inserts text.
std::string Format(std::string_view f, std::initializer_list<FmtArg> args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(f.size() + 16);
  auto it = args.begin();
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags come first, so in "%05d" the 0 is a flag and the width is 5.
    for (; i < f.size(); ++i) {
      char g = f[i];
      if (g == '-') sp.minus = true;
      else if (g == '+') sp.plus = true;
      else if (g == '0') sp.zero = true;
      else if (g == ' ') sp.space = true;
      else if (g == '#') sp.sharp = true;
      else break;
    }
    while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (f[i] - '0');
      ++i;
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without digits means precision 0, so "%.s" prints an empty string.
      sp.prec = 0;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        sp.prec = sp.prec * 10 + (f[i] - '0');
        ++i;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = *it++;
    switch (sp.verb) {
      case 'w':
        // An empty error still prints "<nil>" but is not recorded as a cause.
        if (wrapped && a.kind() == FmtArg::Kind::Err && a.err()) wrapped->push_back(a.err());
        Padded(out, ValueText(a), sp);
        break;
      case 'v':
      case 's': {
        std::string v = ValueText(a);
        // Precision cuts text only; for other kinds %v and %s ignore it.
        if (sp.prec >= 0 && (a.kind() == FmtArg::Kind::Str || a.kind() == FmtArg::Kind::Err))
          v = std::string(CutRunes(v, static_cast<size_t>(sp.prec)));
        Padded(out, v, sp, a.kind() != FmtArg::Kind::Str && a.kind() != FmtArg::Kind::Err);
        break;
      }
      case 'q':
        if (a.kind() == FmtArg::Kind::Int || a.kind() == FmtArg::Kind::Uint) {
          std::string r;
          AppendRune(r, static_cast<uint32_t>(a.kind() == FmtArg::Kind::Int ? a.i() : a.u()));
          std::string q = Quote(r);
          // Quote supplies the escapes and the outer double quotes, which are then replaced by
          // single ones: 10 gives '\n'.
          q.front() = q.back() = '\'';
          Padded(out, q, sp);
        } else {
          Padded(out, Quote(ValueText(a)), sp);
        }
        break;
      case 'd': {
        std::string v = ValueText(a);
        if (sp.plus && a.kind() != FmtArg::Kind::Str && !v.empty() && v[0] != '-') v.insert(v.begin(), '+');
        Padded(out, v, sp, true);
        break;
      }
      case 't':
        Padded(out, ValueText(a), sp);
        break;
      case 'x':
      case 'X':
        Padded(out, Hex(a, sp.verb == 'X'), sp, true);
        break;
      case 'c': {
        std::string r;
        AppendRune(r, static_cast<uint32_t>(a.kind() == FmtArg::Kind::Int ? a.i() : a.u()));
        Padded(out, r, sp);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        // Integers are converted because the form with a run-time format does not check types.
        double d = a.kind() == FmtArg::Kind::Float ? a.d()
                   : a.kind() == FmtArg::Kind::Int ? static_cast<double>(a.i())
                                                   : static_cast<double>(a.u());
        std::string v = FormatGoFloat(d, sp.verb, sp.prec);
        if (sp.plus && !v.empty() && v[0] != '-') v.insert(v.begin(), '+');
        Padded(out, v, sp, true);
        break;
      }
      // An unknown verb still uses up its argument: %z with 5 gives "%!z(5)".
      default:
        out += "%!";
        out += sp.verb;
        out += '(';
        out += ValueText(a);
        out += ')';
    }
  }
  return out;
}

}  // namespace

std::string Sprintf(std::string_view format, std::initializer_list<FmtArg> args) {
  return Format(format, args, nullptr);
}

Error ErrorfList(std::string_view format, std::initializer_list<FmtArg> args) {
  // Filled by Format in the order of the %w verbs, which becomes the order of Causes.
  std::vector<Error> wrapped;
  std::string text = Format(format, args, &wrapped);
  return MakeError(std::move(text), std::move(wrapped));
}

std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    // A byte that is not valid UTF-8 is kept visible as its own escape, such as \xff, and decoding
    // resumes at the next byte.
    if (r < 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      i += 1;
      continue;
    }
    i += len;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      AppendRune(out, static_cast<uint32_t>(r));
      continue;
    }
    // Each continue here belongs to the for loop, so the numeric escapes below are reached only by
    // characters without a short form.
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char buf[16];
    if (r < ' ' || r == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", r);
    } else if (r < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", r);
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", r);
    }
    out += buf;
  }
  out += '"';
  return out;
}

}  // namespace stavel::base
