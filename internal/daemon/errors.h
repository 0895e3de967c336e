// The error values of the connection road and the one classification that
// turns any error into a problem code and a message for the user.
#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/ipc/ipc.h"

namespace stavel::daemon {

// The account step ended without any server.
extern const base::Error errNoServers;  // "no servers"
// This computer's device exists but is not within the plan's device limit.
extern const base::Error errDeviceOverLimit;  // "device over the limit"
// Both update requests when the service has no updater.
extern const base::Error errNoUpdates;  // problem "no_updates"

// The account has no access; reason is the backend's word, possibly empty.
struct accessError {
  std::string reason;
};
base::Error newAccessError(std::string reason);  // "no access: <reason>"

// Setting up the network or starting the proxy core failed. The error's text
// is the wrapped error's, and the wrapped error stays in the chain.
struct netError {
  base::Error err;
};
base::Error newNetError(base::Error err);

// True when the chain holds a transport failure of an HTTP request (no answer
// arrived) or the context's deadline.
bool isOffline(const base::Error& e);

// (code, message) for the user; see the table in the README.
std::pair<std::string, std::string> describe(const base::Error& e);

}  // namespace stavel::daemon
