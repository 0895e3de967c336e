// Category files ("ext:FILE:CATEGORY[@ATTRIBUTE]"): a list of categories in
// the protocol-buffers wire form
//   list { repeated category = 1 }
//   category { string code = 1; repeated domain = 2 }
//   domain { enum type = 1 (0 keyword, 1 regexp, 2 domain, 3 full);
//            string value = 2; repeated attribute = 3 { string key = 1 } }
// read from the folder that kAssetEnv names.
#include <unistd.h>

#include <climits>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "platform/proxycore/internal.h"

namespace stavel::proxycore {

namespace {

struct Wire {
  std::string_view s;
  bool bad = false;

  bool Varint(uint64_t* v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (s.empty()) return false;
      uint8_t b = static_cast<uint8_t>(s.front());
      s.remove_prefix(1);
      *v |= uint64_t(b & 0x7f) << shift;
      if (!(b & 0x80)) return true;
    }
    return false;
  }
  // The next field; false at the end or on a malformed field (bad set).
  bool Next(uint32_t* field, int* type, uint64_t* num, std::string_view* bytes) {
    if (s.empty()) return false;
    uint64_t key;
    if (!Varint(&key)) return !(bad = true);
    *field = static_cast<uint32_t>(key >> 3);
    *type = static_cast<int>(key & 7);
    switch (*type) {
      case 0:
        if (!Varint(num)) return !(bad = true);
        return true;
      case 1:
        if (s.size() < 8) return !(bad = true);
        s.remove_prefix(8);
        return true;
      case 5:
        if (s.size() < 4) return !(bad = true);
        s.remove_prefix(4);
        return true;
      case 2: {
        uint64_t n;
        if (!Varint(&n) || n > s.size()) return !(bad = true);
        *bytes = s.substr(0, n);
        s.remove_prefix(n);
        return true;
      }
    }
    return !(bad = true);
  }
};

std::string AssetDir() {
  std::string dir = base::Getenv(kAssetEnv);
  if (!dir.empty()) return dir;
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, n);
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : exe.substr(0, slash);
}

}  // namespace

base::Result<std::vector<DomainMatcher>> LoadCategory(std::string_view file,
                                                      std::string_view category) {
  if (file.find('/') != std::string_view::npos || file == "..")
    return base::Unexpected(base::Errorf("category file %q must be a plain file name", file));
  std::string code(category), attr;
  if (size_t at = code.find('@'); at != std::string::npos) {
    attr = base::ToLower(code.substr(at + 1));
    code = code.substr(0, at);
  }
  std::string path = base::JoinPath(AssetDir(), file);
  auto data = base::ReadFile(path);
  if (!data)
    return base::Unexpected(Level(base::Sprintf("open category file %s", path), data.error()));
  Wire list{*data};
  uint32_t f;
  int t;
  uint64_t num;
  std::string_view bytes;
  bool found = false;
  std::vector<DomainMatcher> out;
  while (list.Next(&f, &t, &num, &bytes)) {
    if (f != 1 || t != 2) continue;
    Wire cat{bytes};
    std::string_view got_code;
    std::vector<std::string_view> domains;
    while (cat.Next(&f, &t, &num, &bytes)) {
      if (f == 1 && t == 2) got_code = bytes;
      if (f == 2 && t == 2) domains.push_back(bytes);
    }
    if (cat.bad) break;
    if (!base::EqualFold(got_code, code)) continue;
    found = true;
    for (std::string_view dm : domains) {
      Wire w{dm};
      uint64_t type = 0;
      std::string value;
      bool has_attr = attr.empty();
      while (w.Next(&f, &t, &num, &bytes)) {
        if (f == 1 && t == 0) type = num;
        if (f == 2 && t == 2) value = std::string(bytes);
        if (f == 3 && t == 2 && !has_attr) {
          Wire a{bytes};
          while (a.Next(&f, &t, &num, &bytes))
            if (f == 1 && t == 2 && base::EqualFold(bytes, attr)) has_attr = true;
        }
      }
      if (w.bad) return base::Unexpected(base::Errorf("category file %s: malformed", path));
      if (!has_attr || value.empty()) continue;
      DomainMatcher m;
      switch (type) {
        case 1: {
          m.kind = DomainMatcher::Regex;
          m.value = value;
          RE2::Options opts;
          opts.set_log_errors(false);
          m.re = std::make_shared<RE2>(value, opts);
          if (!m.re->ok()) continue;  // one bad entry does not spoil the list
          break;
        }
        case 2:
          m.kind = DomainMatcher::Domain;
          m.value = base::ToLower(value);
          break;
        case 3:
          m.kind = DomainMatcher::Full;
          m.value = base::ToLower(value);
          break;
        default:
          m.kind = DomainMatcher::Keyword;
          m.value = base::ToLower(value);
          break;
      }
      out.push_back(std::move(m));
    }
  }
  if (list.bad) return base::Unexpected(base::Errorf("category file %s: malformed", path));
  if (!found) return base::Unexpected(base::Errorf("category %q not found in %s", code, path));
  return out;
}

}  // namespace stavel::proxycore
