#include "internal/base/process.h"
#include "internal/osutil/osutil.h"

namespace stavel::osutil {

base::Error OpenURL(const std::string& address) {
  // The address travels as one argument, and never one that looks like an
  // option: it starts with its scheme.
  if (base::Error e = detail::webAddress(address)) return e;
  // The opener and whatever it starts (a console browser, its complaints
  // that no browser was found) must not reach the terminal the client draws
  // on, and the client does not wait for them.
  base::ProcessOptions o = base::Quiet();
  o.detach = true;
  auto p = base::Process::Start({"xdg-open", address}, o);
  if (!p) return p.error();
  return {};
}

}  // namespace stavel::osutil
