// Compiled with the include roots of the terminal client's command layer,
// which does not link the proxy core: this must not find its header.
#include "internal/ipc/ipc.h"
#include "platform/proxycore/proxycore.h"
