// Compiled with the include roots of the terminal client's command layer,
// which does not link the proxy core: this must not find its header.
#include "core/core.h"
#include "internal/ipc/ipc.h"
