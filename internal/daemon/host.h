// The little the service core needs of the operating system directly.
#pragma once

#include <string>

namespace stavel::daemon {

// The computer's host name; empty when it cannot be read.
std::string hostName();
// Sets an environment variable of this process (inherited by the child core).
void setEnv(const char* name, const std::string& value);

// Makes the state folder (and, with parent, the folder above it, which the
// service makes too in its default place) private to the service before
// anything is written there. On Windows each gets an explicit access list,
// the system and the administrators (and the service's own account, when
// it is neither) with full control, inherited from nowhere; a folder that
// exists already and belongs to anyone else, or is a link, is refused. On
// Linux the folder is made with mode 0700.
base::Error SecureStateDir(const std::string& dir, bool parent);

}  // namespace stavel::daemon
