// The error values of the connection road and the one classification that
// turns any error into a problem code and a message for the user.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/ipc/ipc.h"

namespace stavel::daemon {

// A problem code the service answers with, and the HTTP status of its answer.
struct ProblemKind {
  std::string_view code;
  int status;

  // The problem record of this kind with message, as an error.
  base::Error with(std::string message) const;
};

// Every problem code of the service: the classification's and those of
// single requests.
namespace problems {
inline constexpr ProblemKind signedOut{"signed_out", 401};
inline constexpr ProblemKind blocked{"blocked", 409};
inline constexpr ProblemKind trafficLimit{"traffic_limit", 409};
inline constexpr ProblemKind noAccess{"no_access", 409};
inline constexpr ProblemKind deviceLimit{"device_limit", 409};
inline constexpr ProblemKind noServers{"no_servers", 409};
inline constexpr ProblemKind tooManyServers{"too_many_servers", 502};
inline constexpr ProblemKind offline{"offline", 502};
inline constexpr ProblemKind network{"network", 500};
inline constexpr ProblemKind error{"error", 500};
inline constexpr ProblemKind invalidRule{"invalid_rule", 400};
inline constexpr ProblemKind noLogin{"no_login", 400};
inline constexpr ProblemKind badRedirect{"bad_redirect", 400};
inline constexpr ProblemKind invalidJson{"invalid_json", 400};
inline constexpr ProblemKind updateManual{"update_manual", 400};
inline constexpr ProblemKind noUpdates{"no_updates", 400};

inline constexpr std::array all{signedOut,   blocked,      trafficLimit, noAccess,
                                deviceLimit, noServers,    tooManyServers, offline,
                                network,     error,        invalidRule,  noLogin,
                                badRedirect, invalidJson,  updateManual, noUpdates};
// A code that is not in the table (one a newer updater sends, say) is a
// conflict.
inline constexpr int kOtherStatus = 409;
}  // namespace problems

// The HTTP status of a problem code, from the table above.
int problemStatusOf(std::string_view code);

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
