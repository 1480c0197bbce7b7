/*
 * The tunnel engine's C interface.
 *
 * Texts passed in are NUL-terminated and only read during the call; the engine copies
 * what it keeps. Every text returned is allocated with malloc, NUL-terminated, owned by
 * the caller and released with free.
 *
 * Handles are positive and never reused; they count 1, 2, 3, ... across bootstrap
 * clients and tunnels alike. Only one bootstrap client or one tunnel exists at a time.
 *
 * Start results: a positive handle, or
 *   -1  an argument is missing, out of range or too long, or the client or transport
 *       could not be built
 *   -2  busy: a client or tunnel exists, a stop is in progress, or handles are used up
 *   -3  the TUN descriptor could not be duplicated or made non-blocking
 *   -4  no TUN device could be made from the descriptor
 *   -5  the WireGuard settings text was refused
 *   -6  the WireGuard device could not be brought up
 *
 * TUN descriptors must be opened with IFF_TUN|IFF_NO_PI (raw IP packets, no 4-byte
 * packet-information header), and may add IFF_VNET_HDR (each packet behind a virtio
 * header): the engine then asks for checksum and TCP segmentation offloads
 * (TUNSETOFFLOAD with TUN_F_CSUM|TUN_F_TSO4|TUN_F_TSO6, none where the kernel
 * refuses), cuts the super-packets it reads into segments and writes the TCP segments
 * it receives coalesced. IFF_TAP descriptors are refused, and so is IFF_VNET_HDR
 * without IFF_NO_PI. The engine works on its own duplicate and closes it at
 * stop; the caller keeps its descriptor. The engine sets O_NONBLOCK on the duplicate,
 * and since a duplicate shares the open file description, the caller's descriptor
 * becomes non-blocking too.
 *
 * Every function may be called from any thread. None prints anything.
 */
#ifndef HALCYRA_TUNNEL_ENGINE_H
#define HALCYRA_TUNNEL_ENGINE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bootstrap client of a remote setup. configuration: the bootstrap configuration JSON
 * (at most 32768 bytes); key: the 32-byte setup device key. A handle, -1 or -2. */
int32_t zqBootstrapStart(const char* configuration, const uint8_t* key, int32_t keyLength);

/* Closes the client; an unknown handle does nothing. */
void zqBootstrapStop(int32_t handle);

/* One onboarding request (path at most 80 bytes, body at most 4096 bytes; body may be
 * NULL when bodyLength is 0). Returns {"status":<http status>,"body":"<base64>"} or
 * {"status":0,"error":"<word>"} with invalid_request, setup_stopped,
 * setup_request_failed or invalid_response. Never NULL unless memory is exhausted. */
char* zqBootstrapRequest(int32_t handle, const char* path, const uint8_t* body, int32_t bodyLength);

/* {"OSRoutesChanged":false,"handshakeVerified":..,"tlsVerified":..,"transportState":".."},
 * or {"transportState":"stopped","OSRoutesChanged":false} for an unknown handle. */
char* zqBootstrapStats(int32_t handle);

/* A tunnel over the standard UDP transport. settings: WireGuard configuration text
 * (the set operation's lines, at most 8192 bytes). A handle or -1 ... -6. */
int32_t zqTunnelStart(const char* settings, int32_t tunDescriptor);

/* A tunnel over one UDP socket bound to a physical LAN interface (name beginning with
 * "en", "eth" or "wl", up, not loopback) towards lanAddress (private IPv4 on one of that
 * interface's networks, fewer than 64 bytes of text) and port. A handle or -1 ... -6. */
int32_t zqTunnelStartLocal(const char* settings, int32_t tunDescriptor, const char* lanAddress, uint16_t port,
                           uint32_t interfaceIndex);

/* A tunnel over the managed transport that the coordination JSON (at most 8192 bytes)
 * describes. A handle or -1 ... -6. */
int32_t zqTunnelStartCoordinated(const char* settings, int32_t tunDescriptor, const char* coordination);

/* Closes the tunnel and the engine's duplicate descriptor; an unknown handle does
 * nothing. */
void zqTunnelStop(int32_t handle);

/* {"lastHandshake":<unix s>,"receivedBytes":..,"sentBytes":..,"transportState":".."}
 * with "udp" or the transport's path-state word; NULL for an unknown handle. */
char* zqTunnelPublicStats(int32_t handle);

/* Reopens the tunnel's sockets (a managed transport dials its path anew), forgets the
 * peers' remembered source addresses and sends keepalives; reports nothing. */
void zqTunnelBumpSockets(int32_t handle);

#ifdef __cplusplus
}
#endif

#endif
