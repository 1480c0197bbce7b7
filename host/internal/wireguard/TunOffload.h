#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "host/internal/wireguard/Error.h"

namespace engine::wireguard::offload {

// The header in front of every packet on a TUN descriptor opened with IFF_VNET_HDR
// (struct virtio_net_hdr, in host byte order).
struct VirtioNetHeader {
  static constexpr std::size_t size = 10;
  static constexpr std::uint8_t needsChecksum = 1;  // complete the checksum at csumStart + csumOffset
  static constexpr std::uint8_t gsoNone = 0;
  static constexpr std::uint8_t gsoTcpV4 = 1;
  static constexpr std::uint8_t gsoTcpV6 = 4;
  static constexpr std::uint8_t gsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gsoType = gsoNone;
  std::uint16_t headerLength = 0;
  std::uint16_t gsoSize = 0;
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;

  static VirtioNetHeader parse(std::span<const std::uint8_t, size> bytes);
  void write(std::span<std::uint8_t, size> bytes) const;
};

// One's complement sums over bytes taken as 16-bit words in memory order (RFC 1071);
// a folded sum stored as it is gives the checksum's bytes in network order. A sum goes
// on over the next bytes when passed back in (each part but the last of even length).
std::uint64_t addBytes(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
std::uint16_t fold(std::uint64_t sum);
// The sum of the TCP/UDP pseudo-header of an IPv4 or IPv6 packet for a transport
// part of `length` bytes.
std::uint64_t pseudoHeaderSum(std::span<const std::uint8_t> packet, std::uint8_t protocol, std::size_t length);
// True when the packet is IPv4 or IPv6 carrying TCP whose checksum verifies.
bool tcpChecksumValid(std::span<const std::uint8_t> packet);

// How many IP packets a packet read from the TUN becomes: its segments for a TCP
// super-packet, one otherwise; an error for one that is malformed or of a kind the
// offloads we ask for never produce.
Result<std::size_t> segmentCount(const VirtioNetHeader& header, std::span<const std::uint8_t> packet);

// Writes segments [first, first + outs.size()) of the packet, each a complete IP
// packet with valid checksums, to outs[i] from `offset` on (lengths in sizes). A TCP
// super-packet is cut at the segment size: sequence numbers, lengths and IPv4 ids
// follow, FIN and PSH stay on the last segment and CWR on the first. Segment 0 may
// be the source buffer itself (the layer then cuts the packet where it was read).
Status writeSegments(const VirtioNetHeader& header, std::span<std::uint8_t> packet, std::size_t first,
                     std::span<const std::span<std::uint8_t>> outs, std::span<std::size_t> sizes, std::size_t offset);

// The TCP segments of one flow that follow each other in a batch, as one super-packet
// for the TUN; every other packet stays a group of one and is written untouched.
struct Group {
  std::vector<std::size_t> members;  // indexes into the batch, in order
  std::size_t segmentSize = 0;       // payload of each member but the last
  std::size_t payload = 0;           // total TCP payload
};

// Groups the batch's packets (packets[i] from `offset` on) in the order they must be
// written; the members of a group keep their order. Only a segment whose checksum holds
// joins a group: `checksumHolds[i]`, where given, says so for packet i (as
// tcpChecksumValid found it); a packet without an entry is summed here.
std::vector<Group> coalesce(std::span<const std::span<std::uint8_t>> packets, std::size_t offset,
                            std::span<const std::uint8_t> checksumHolds = {});

// The virtio header and the IP and TCP headers of a group of several members, in
// `out`: written in front of the members' payloads, they make the super-packet.
// Returns the length used.
std::size_t superPacketHeaders(const Group& group, std::span<const std::span<std::uint8_t>> packets,
                               std::size_t offset, std::array<std::uint8_t, VirtioNetHeader::size + 120>& out);
// Where a member's TCP payload starts in its packet.
std::size_t payloadOffset(std::span<const std::uint8_t> packet);

}  // namespace engine::wireguard::offload
