// lwIP's platform definitions for Linux and Windows on x86-64 (Debian's
// source has no port folder).
#ifndef STAVEL_LWIP_ARCH_CC_H
#define STAVEL_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

// The C library may have said so already (glibc's <endian.h>, with the same value).
#ifndef BYTE_ORDER
#define BYTE_ORDER LITTLE_ENDIAN
#endif
#define LWIP_TIMEVAL_PRIVATE 0
#define LWIP_RAND() ((u32_t)rand())
#define LWIP_PLATFORM_DIAG(x) \
  do {                        \
  } while (0)
// An assertion is a fault in our use of lwIP, never a packet's doing: stop.
#define LWIP_PLATFORM_ASSERT(x)                                                         \
  do {                                                                                  \
    fprintf(stderr, "lwip: assertion \"%s\" failed at %s:%d\n", x, __FILE__, __LINE__); \
    abort();                                                                            \
  } while (0)

#endif
