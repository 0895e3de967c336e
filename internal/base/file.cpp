#include "internal/base/file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace stavel::base {

const Error ErrNotExist = Error::Sentinel("file does not exist");

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text = Sprintf("%s %s: %s", op, path, std::strerror(err));
  // The number goes along as a std::error_code, for the words a client
  // shows in place of strerror's English.
  Error sys = Error::WithPayload(text, std::error_code(err, std::generic_category()));
  if (err == ENOENT) return MakeError(std::move(text), {ErrNotExist, sys});
  return MakeError(std::move(text), {sys});
}

std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(
      std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string PathText(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  out += b;
  return out;
}

}  // namespace stavel::base
