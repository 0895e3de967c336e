// lwIP's options for the WireGuard outbound's own stack: a second copy of
// lwIP (its symbols renamed with wg_, see scripts/lwip-rename) that opens TCP
// connections from each tunnel's interface address. Unlike the TUN inbound's
// copy, it computes and checks every checksum (the packets go to a peer over
// the network, not to this machine's kernel) and cuts segments to the
// tunnel's MTU.
#ifndef STAVEL_WG_LWIPOPTS_H
#define STAVEL_WG_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_CALLBACK_API 1

#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define PBUF_POOL_SIZE 0
#define PBUF_POOL_BUFSIZE 2048

#define LWIP_IPV4 1
#define LWIP_IPV6 0
#define LWIP_ARP 0
#define LWIP_ETHERNET 0
#define LWIP_ICMP 0
#define LWIP_RAW 0
#define LWIP_UDP 0
#define LWIP_DHCP 0
#define LWIP_AUTOIP 0
#define LWIP_IGMP 0
#define LWIP_DNS 0
#define IP_FORWARD 0
#define IP_REASSEMBLY 0
#define IP_FRAG 0
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
// One interface per tunnel; a connection is bound to its tunnel's.
#define LWIP_SINGLE_NETIF 0
#define LWIP_STATS 0
#define LWIP_TCP_KEEPALIVE 1

#define LWIP_TCP 1
// The segment size follows each interface's MTU (1420 by default).
#define TCP_MSS 1460
#define TCP_CALCULATE_EFF_SEND_MSS 1
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 3
#define TCP_WND (256 * 1024)
#define TCP_SND_BUF (256 * 1024)
#define TCP_SND_QUEUELEN 1024
#define TCP_SNDLOWAT (32 * 1024)
#define TCP_SNDQUEUELOWAT 64
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 256
#define LWIP_TCP_SACK_OUT 0
#define LWIP_TCP_TIMESTAMPS 0
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

#define CHECKSUM_GEN_TCP 1
#define CHECKSUM_CHECK_TCP 1
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_CHECK_IP 1

#endif
