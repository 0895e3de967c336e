#include "internal/base/process.h"
#include "internal/osutil/osutil.h"

namespace stavel::osutil {

base::Error OpenURL(const std::string& address) {
  // The address travels as one argument; one that looks like an option would
  // be read as one by the opener.
  if (!address.empty() && address[0] == '-') {
    return base::Errorf("open %q: not a web address", address);
  }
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
