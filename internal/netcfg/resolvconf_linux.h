// The system resolver's file on a Linux without systemd-resolved: for the life
// of a connection it names only the adapter's DNS server, so that no lookup
// goes around the tunnel's DNS module; the original stays beside it and comes
// back when the connection ends, or at the service's next start when the
// service died connected.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace stavel::netcfg {

// What follows the file's path in the name of the kept original.
inline constexpr std::string_view kKeptSuffix = ".orvane-stavel";

class ResolvConf {
 public:
  // path is the resolver's file; the original is kept at path + kKeptSuffix.
  explicit ResolvConf(std::string path = "/etc/resolv.conf");

  // Makes the file name only these servers (search and option lines of the
  // original stay). The first time the original is kept: a plain file as a
  // copy, a symbolic link as a link to the same place; the link itself is
  // replaced, never the file it points to. A file that is a mount point of
  // its own (a container's) is rewritten in place.
  base::Error Point(const std::vector<std::string>& servers);

  // Puts the original back while the file is still the one Point wrote;
  // when something else has written the file since, that stays and the kept
  // original is dropped. Nothing to do is no failure.
  base::Error Restore();

  // The original's text: the kept one while the file is ours, else the file
  // as it is. An absent file reads as empty.
  base::Result<std::string> Original();

  const std::string& Path() const { return path_; }
  const std::string& Kept() const { return kept_; }

 private:
  std::string path_, kept_;
  std::mutex mu_;
};

// The addresses of a resolver file's "nameserver" lines, in order, without
// an IPv6 zone.
std::vector<std::string> Nameservers(std::string_view text);

// The one for /etc/resolv.conf.
ResolvConf& SystemResolvConf();

}  // namespace stavel::netcfg
