// The pieces of staveld's entry that differ between the platforms, and the
// portable ones both service shells call.
#pragma once

#include <cstdio>
#include <ostream>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace staveld {

inline constexpr const char* kVersion = STAVEL_VERSION;
// The proxy core's version under this key in the start-up line.
inline constexpr const char* kCoreKey = "stavel_core";
// Set to "1" for the proxy-core child of a service that runs with -debug.
inline constexpr const char* kCoreDebugEnv = "ORVANE_STAVEL_CORE_DEBUG";
// The log file of the service mode, in the state folder.
inline constexpr const char* kLogName = "staveld.log";
// A log larger than this moves to kLogName + ".1" at the next service start.
inline constexpr long long kLogLimit = 5242880;

// Builds the service and runs it until ctx ends: the core object, the local
// API's listener and server, and the core object's loops.
stavel::base::Error serve(const stavel::base::Context& ctx, stavel::base::Logger& log);

// Moves path to path + ".1" when it is larger than kLogLimit.
void rotateLog(const std::string& path);

// ---- per platform ----------------------------------------------------------

// The proxy-core child's side on the standard input and a kept copy of the
// standard output, which then points at the standard error.
stavel::base::Error serveCore();
// Opens the log file for appending, made private to the service's account
// when new; null when it cannot be opened.
std::FILE* openLog(const std::string& path);

// The service-management words, done through the platform's service manager.
stavel::base::Error install();
stavel::base::Error start();
stavel::base::Error uninstall();
// Whether word is one of the service-management words; when it is, it has
// run and code is the process's exit code.
bool platformCommand(std::string_view word, int& code);
// The usage lines of those words.
void platformUsage(std::ostream& out);
// Whether the platform's service manager started this process; an error when
// that cannot be told.
stavel::base::Result<bool> isService();
// Refuses a service start without the TUN driver library.
stavel::base::Error checkWintun();
// Runs the service body under the service manager with the log (never null)
// and gives the process's exit code. An error means the service framework
// itself failed.
stavel::base::Result<int> runFramework(bool debug, std::FILE* log);

}  // namespace staveld
