// The hooks lwIP calls into the TUN inbound.
#ifndef STAVEL_LWIP_HOOKS_H
#define STAVEL_LWIP_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

struct pbuf;
struct netif;
// Makes the stack take a segment to any address and port; nonzero when the
// packet was dropped (and freed).
int stavel_ip4_input_hook(struct pbuf* p, struct netif* inp);

#ifdef __cplusplus
}
#endif

#endif
