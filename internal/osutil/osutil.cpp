#include "internal/osutil/osutil.h"

#include <cctype>

namespace stavel::osutil {

const base::Error ErrCancelled = base::Error::Sentinel("запуск отменён");

namespace detail {

base::Error webAddress(const std::string& address) {
  auto refuse = [&] { return base::Errorf("open %q: not a web address", address); };
  const size_t colon = address.find("://");
  if (colon == std::string::npos) return refuse();
  std::string scheme = address.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return refuse();
  // A host must follow. The address travels as one argument, blanks and
  // all, but a control character or a quote could end it early in the
  // command line that the Windows opener reads unparsed.
  const size_t host = colon + 3;
  if (host >= address.size() || address[host] == '/' || address[host] == '\\') return refuse();
  for (unsigned char c : address) {
    if (c < ' ' || c == 0x7f || c == '"') return refuse();
  }
  return {};
}

}  // namespace detail

}  // namespace stavel::osutil
