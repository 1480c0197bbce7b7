#pragma once

// Debian's lwIP is a C library built with fixed options (NO_SYS=0, core locking,
// IPv4 and IPv6). Every use of it goes through this header.
extern "C" {
#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
}
