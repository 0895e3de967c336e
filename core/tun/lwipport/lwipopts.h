// lwIP's options for the TUN inbound: one bare-metal style stack (no OS
// layer, no sockets) that terminates IPv4 TCP only; UDP, ICMP and IPv6 never
// reach it. The sizes aim at full speed on a local TUN device, where the
// other end is the kernel of the same machine.
#ifndef STAVEL_LWIPOPTS_H
#define STAVEL_LWIPOPTS_H

#define NO_SYS 1
#define SYS_LIGHTWEIGHT_PROT 0
#define LWIP_TIMERS 1
#define LWIP_NETCONN 0
#define LWIP_SOCKET 0
#define LWIP_CALLBACK_API 1

// Memory comes from the C library: pools would cap flows at build time, and
// the inbound caps them itself.
#define MEM_LIBC_MALLOC 1
#define MEMP_MEM_MALLOC 1
#define MEM_ALIGNMENT 8
#define PBUF_POOL_SIZE 0
// Must stay at or below 65,504: lwIP keeps pool element sizes in 16 bits.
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
#define IP_OPTIONS_ALLOWED 1
#define LWIP_NETIF_STATUS_CALLBACK 0
#define LWIP_NETIF_LINK_CALLBACK 0
#define LWIP_SINGLE_NETIF 1
#define LWIP_STATS 0
#define LWIP_TCP_KEEPALIVE 1

#define LWIP_TCP 1
// Segments of up to this size are written to the device as one GSO packet
// and cut by the kernel; the inbound raises the MSS in every SYN it passes in
// so that lwIP sends them.
#define TCP_MSS 65000
#define LWIP_WND_SCALE 1
#define TCP_RCV_SCALE 4
#define TCP_WND (512 * 1024)
#define TCP_SND_BUF (1024 * 1024)
#define TCP_SND_QUEUELEN 4096
#define TCP_SNDLOWAT (64 * 1024)
#define TCP_SNDQUEUELOWAT 64
#define TCP_OVERSIZE TCP_MSS
#define TCP_QUEUE_OOSEQ 1
#define TCP_OOSEQ_MAX_BYTES TCP_WND
#define TCP_OOSEQ_MAX_PBUFS 256
#define TCP_LISTEN_BACKLOG 0
// TIME-WAIT for 2 s instead of 2 minutes: the other end is this machine's
// kernel over a link that neither reorders nor delays by seconds, and every
// segment that opens a connection walks the list of pcbs in TIME-WAIT (at
// thousands of new connections a second, two minutes of them were hundreds of
// thousands of pcbs to walk and to hold).
#define TCP_MSL 1000UL
#define LWIP_TCP_SACK_OUT 0
#define LWIP_TCP_TIMESTAMPS 0
#define TCP_CALCULATE_EFF_SEND_MSS 1
// The checks below assume 16-bit send buffers and pool-sized segments: with
// window scaling, a send buffer of 1 MiB and segments from malloc they
// refuse a configuration that lwIP handles correctly (its send-buffer
// counters are 32 bits wide once LWIP_WND_SCALE is on).
#define LWIP_DISABLE_TCP_SANITY_CHECKS 1

// The kernel fills in TCP checksums of what the inbound writes
// (VIRTIO_NET_HDR_F_NEEDS_CSUM), and what it reads comes from the kernel of
// this machine, with checksums that are partial under offloading.
#define CHECKSUM_GEN_TCP 0
#define CHECKSUM_CHECK_TCP 0
#define CHECKSUM_GEN_IP 1
#define CHECKSUM_CHECK_IP 1

#define LWIP_HOOK_FILENAME "stavel_lwip_hooks.h"
#define LWIP_HOOK_IP4_INPUT(p, inp) stavel_ip4_input_hook((p), (inp))

#endif
