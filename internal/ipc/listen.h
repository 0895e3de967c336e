// The local API's pipe (a Unix socket on Linux, a named pipe on Windows) as
// a listener for the HTTP server, and who may open it.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/stream.h"

namespace stavel::ipc {

using httpserver::Listener;
using httpserver::Peer;

// Creates the pipe named by PipeName as the first instance of its name; fails
// when another process already serves it. On Linux the socket's folder is
// made 0755 and the socket 0666; a stale socket file nobody answers on is
// replaced. Its access rule lets in root and users with a login session.
base::Result<Listener> Listen();
base::Result<Listener> ListenAt(const std::string& path);
// The pipe's access list on Linux: root; where logind runs, users with a
// login session (a folder <users>/<uid>); where it does not (no <users>
// folder), the regular accounts from UID_MIN to UID_MAX of loginDefs
// (1000 to 60000 when absent). The paths are fields so tests can point them
// elsewhere.
struct AccessRule {
  std::string users = "/run/systemd/users";
  std::string loginDefs = "/etc/login.defs";
  bool operator()(const Peer& p) const;
};

}  // namespace stavel::ipc
