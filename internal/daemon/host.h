// The little the service core needs of the operating system directly.
#pragma once

#include <string>

namespace stavel::daemon {

// The computer's host name; empty when it cannot be read.
std::string hostName();
// Sets an environment variable of this process (inherited by the child core).
void setEnv(const char* name, const std::string& value);

}  // namespace stavel::daemon
