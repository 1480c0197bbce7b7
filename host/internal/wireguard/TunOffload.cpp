#include "host/internal/wireguard/TunOffload.h"

#include <algorithm>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TOVEL_CHECKSUM_AVX2 1
#else
#define TOVEL_CHECKSUM_AVX2 0
#endif

namespace engine::wireguard::offload {
namespace {

constexpr std::uint8_t tcpProtocol = 6;
constexpr std::uint8_t fin = 0x01, psh = 0x08, ack = 0x10, cwr = 0x80;
constexpr std::size_t maxIpLength = 0xffff;
// A super-packet the kernel takes has at most this many segments.
constexpr std::size_t maxGroupMembers = 64;

std::uint16_t load16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t load32(const std::uint8_t* at) {
  return std::uint32_t(at[0]) << 24 | std::uint32_t(at[1]) << 16 | std::uint32_t(at[2]) << 8 | at[3];
}
void store16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
void store32(std::uint8_t* at, std::uint32_t value) {
  store16(at, static_cast<std::uint16_t>(value >> 16));
  store16(at + 2, static_cast<std::uint16_t>(value));
}
// A folded sum in memory order, as the checksum field's bytes.
void storeSum(std::uint8_t* at, std::uint16_t sum) { std::memcpy(at, &sum, sizeof sum); }

// What the layer needs of an IPv4 or IPv6 packet carrying TCP.
struct TcpPacket {
  int version = 0;
  std::size_t ipHeader = 0;   // bytes before the TCP header
  std::size_t tcpHeader = 0;  // with options
  std::size_t total = 0;      // the IP length
  std::size_t payload = 0;
  std::uint32_t sequence = 0;
  std::uint32_t acknowledgement = 0;
  std::uint8_t flags = 0;
  std::size_t headers() const { return ipHeader + tcpHeader; }
};

std::optional<TcpPacket> parseTcp(std::span<const std::uint8_t> packet) {
  TcpPacket tcp;
  if (packet.size() >= 20 && (packet[0] >> 4) == 4) {
    tcp.version = 4;
    tcp.ipHeader = std::size_t(packet[0] & 0x0f) * 4;
    tcp.total = load16(&packet[2]);
    // Fragments carry no TCP header of their own (or only the first does).
    if (tcp.ipHeader < 20 || packet[9] != tcpProtocol || (load16(&packet[6]) & 0x3fff) != 0) return std::nullopt;
  } else if (packet.size() >= 40 && (packet[0] >> 4) == 6) {
    tcp.version = 6;
    tcp.ipHeader = 40;
    tcp.total = 40 + std::size_t(load16(&packet[4]));
    if (packet[6] != tcpProtocol) return std::nullopt;  // extension headers are not looked into
  } else {
    return std::nullopt;
  }
  if (tcp.total > packet.size() || tcp.total < tcp.ipHeader + 20) return std::nullopt;
  const std::uint8_t* header = packet.data() + tcp.ipHeader;
  tcp.tcpHeader = std::size_t(header[12] >> 4) * 4;
  if (tcp.tcpHeader < 20 || tcp.headers() > tcp.total) return std::nullopt;
  tcp.payload = tcp.total - tcp.headers();
  tcp.sequence = load32(header + 4);
  tcp.acknowledgement = load32(header + 8);
  tcp.flags = header[13];
  return tcp;
}

void setIpv4Checksum(std::uint8_t* ip, std::size_t length) {
  ip[10] = ip[11] = 0;
  storeSum(ip + 10, static_cast<std::uint16_t>(~fold(addBytes(std::span(ip, length)))));
}

// Sets the IP lengths for a TCP part of `tcpLength` bytes.
void setLengths(std::uint8_t* ip, const TcpPacket& tcp, std::size_t tcpLength) {
  if (tcp.version == 4) {
    store16(ip + 2, static_cast<std::uint16_t>(tcp.ipHeader + tcpLength));
  } else {
    store16(ip + 4, static_cast<std::uint16_t>(tcpLength));
  }
}

void setTcpChecksum(std::uint8_t* ip, const TcpPacket& tcp, std::size_t tcpLength) {
  std::uint8_t* header = ip + tcp.ipHeader;
  header[16] = header[17] = 0;
  std::span<const std::uint8_t> packet(ip, tcp.ipHeader + tcpLength);
  auto sum = addBytes(packet.subspan(tcp.ipHeader), pseudoHeaderSum(packet, tcpProtocol, tcpLength));
  storeSum(header + 16, static_cast<std::uint16_t>(~fold(sum)));
}

// The members of a group must agree on everything but sequence, length and PSH.
bool sameFlow(std::span<const std::uint8_t> a, const TcpPacket& ta, std::span<const std::uint8_t> b,
              const TcpPacket& tb) {
  if (ta.version != tb.version || ta.ipHeader != tb.ipHeader || ta.tcpHeader != tb.tcpHeader) return false;
  if (ta.version == 4) {
    // TOS, DF, TTL and the addresses; the id and lengths differ.
    if (a[1] != b[1] || (a[6] & 0x40) != (b[6] & 0x40) || a[8] != b[8]) return false;
    if (!std::equal(a.begin() + 12, a.begin() + 20, b.begin() + 12)) return false;
    if (ta.ipHeader != 20) return false;
  } else {
    // Version, traffic class and flow label, hop limit and the addresses.
    if (!std::equal(a.begin(), a.begin() + 4, b.begin()) || a[7] != b[7]) return false;
    if (!std::equal(a.begin() + 8, a.begin() + 40, b.begin() + 8)) return false;
  }
  const auto* ha = a.data() + ta.ipHeader;
  const auto* hb = b.data() + tb.ipHeader;
  // Ports, acknowledgement, window and options; the sequence, flags and checksum differ.
  return std::equal(ha, ha + 4, hb) && ta.acknowledgement == tb.acknowledgement && std::equal(ha + 14, ha + 16, hb + 14) &&
         std::equal(ha + 18, ha + ta.tcpHeader, hb + 18);
}

// The same connection in the same direction: addresses and ports.
bool sameConnection(std::span<const std::uint8_t> a, const TcpPacket& ta, std::span<const std::uint8_t> b,
                    const TcpPacket& tb) {
  if (ta.version != tb.version) return false;
  const bool addresses = ta.version == 4 ? std::equal(a.begin() + 12, a.begin() + 20, b.begin() + 12)
                                         : std::equal(a.begin() + 8, a.begin() + 40, b.begin() + 8);
  return addresses && std::equal(a.begin() + static_cast<std::ptrdiff_t>(ta.ipHeader),
                                 a.begin() + static_cast<std::ptrdiff_t>(ta.ipHeader + 4),
                                 b.begin() + static_cast<std::ptrdiff_t>(tb.ipHeader));
}

bool startsGroup(const TcpPacket& tcp) { return tcp.payload > 0 && (tcp.flags == ack || tcp.flags == (ack | psh)); }

// Addition in one's complement: the carry out of the top comes back in at the bottom.
std::uint64_t addCarry(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum + (sum < b);
}

#if TOVEL_CHECKSUM_AVX2
// The sum of `length` bytes (a multiple of 64): 32-bit words widened into 64-bit
// lanes, which no packet is long enough to overflow.
__attribute__((target("avx2"))) std::uint64_t addWideAvx2(const std::uint8_t* at, std::size_t length) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i low = zero, high = zero;
  for (std::size_t i = 0; i < length; i += 64) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + i + 32));
    low = _mm256_add_epi64(low, _mm256_unpacklo_epi32(x, zero));
    high = _mm256_add_epi64(high, _mm256_unpackhi_epi32(x, zero));
    low = _mm256_add_epi64(low, _mm256_unpacklo_epi32(y, zero));
    high = _mm256_add_epi64(high, _mm256_unpackhi_epi32(y, zero));
  }
  alignas(32) std::uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), _mm256_add_epi64(low, high));
  std::uint64_t sum = 0;
  for (std::uint64_t lane : lanes) sum = addCarry(sum, lane);
  return sum;
}
#endif

}  // namespace

VirtioNetHeader VirtioNetHeader::parse(std::span<const std::uint8_t, size> bytes) {
  VirtioNetHeader header;
  header.flags = bytes[0];
  header.gsoType = bytes[1];
  std::memcpy(&header.headerLength, &bytes[2], 2);
  std::memcpy(&header.gsoSize, &bytes[4], 2);
  std::memcpy(&header.checksumStart, &bytes[6], 2);
  std::memcpy(&header.checksumOffset, &bytes[8], 2);
  return header;
}

void VirtioNetHeader::write(std::span<std::uint8_t, size> bytes) const {
  bytes[0] = flags;
  bytes[1] = gsoType;
  std::memcpy(&bytes[2], &headerLength, 2);
  std::memcpy(&bytes[4], &gsoSize, 2);
  std::memcpy(&bytes[6], &checksumStart, 2);
  std::memcpy(&bytes[8], &checksumOffset, 2);
}

std::uint64_t addBytes(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
#if TOVEL_CHECKSUM_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && left >= 64) {
    const std::size_t wide = left & ~std::size_t(63);
    sum = addCarry(sum, addWideAvx2(at, wide));
    at += wide;
    left -= wide;
  }
#endif
  // 64-bit words with their carries counted apart (RFC 1071 1.2.B and C): 2^64 - 1 is
  // a multiple of 2^16 - 1, so the 16-bit sum folds out of the 64-bit one.
  std::uint64_t a = sum, b = 0, carriesA = 0, carriesB = 0;
  while (left >= 32) {
    std::uint64_t w[4];
    std::memcpy(w, at, sizeof w);
    a += w[0];
    carriesA += a < w[0];
    b += w[1];
    carriesB += b < w[1];
    a += w[2];
    carriesA += a < w[2];
    b += w[3];
    carriesB += b < w[3];
    at += 32;
    left -= 32;
  }
  while (left >= 8) {
    std::uint64_t w;
    std::memcpy(&w, at, sizeof w);
    a += w;
    carriesA += a < w;
    at += 8;
    left -= 8;
  }
  // The rest as one word padded with zeros: an odd last byte is the first of its pair.
  if (left > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, at, left);
    a += w;
    carriesA += a < w;
  }
  return addCarry(addCarry(a, b), carriesA + carriesB);
}

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint64_t pseudoHeaderSum(std::span<const std::uint8_t> packet, std::uint8_t protocol, std::size_t length) {
  std::uint8_t tail[4] = {0, protocol, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  if ((packet[0] >> 4) == 4) return addBytes(tail, addBytes(packet.subspan(12, 8)));
  std::uint8_t tail6[8] = {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
                           static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0, 0, protocol};
  return addBytes(tail6, addBytes(packet.subspan(8, 32)));
}

bool tcpChecksumValid(std::span<const std::uint8_t> packet) {
  auto tcp = parseTcp(packet);
  if (!tcp) return false;
  std::size_t length = tcp->total - tcp->ipHeader;
  auto sum = addBytes(packet.subspan(tcp->ipHeader, length), pseudoHeaderSum(packet, tcpProtocol, length));
  return fold(sum) == 0xffff;
}

Result<std::size_t> segmentCount(const VirtioNetHeader& header, std::span<const std::uint8_t> packet) {
  const std::uint8_t type = header.gsoType & ~VirtioNetHeader::gsoEcn;
  if (type == VirtioNetHeader::gsoNone) {
    if ((header.flags & VirtioNetHeader::needsChecksum) &&
        std::size_t(header.checksumStart) + header.checksumOffset + 2 > packet.size()) {
      return Error::invalidArgument("checksum outside the packet");
    }
    if (packet.empty()) return Error::invalidArgument("empty packet");
    return std::size_t{1};
  }
  if (type != VirtioNetHeader::gsoTcpV4 && type != VirtioNetHeader::gsoTcpV6) {
    return Error::invalidArgument("segmentation of a kind not asked for");
  }
  auto tcp = parseTcp(packet);
  if (!tcp || tcp->version != (type == VirtioNetHeader::gsoTcpV4 ? 4 : 6) || header.gsoSize == 0) {
    return Error::invalidArgument("malformed TCP super-packet");
  }
  if (tcp->payload == 0) return std::size_t{1};
  return (tcp->payload + header.gsoSize - 1) / header.gsoSize;
}

Status writeSegments(const VirtioNetHeader& header, std::span<std::uint8_t> packet, std::size_t first,
                     std::span<const std::span<std::uint8_t>> outs, std::span<std::size_t> sizes, std::size_t offset) {
  auto count = segmentCount(header, packet);
  if (!count) return count.error();
  if (first + outs.size() > *count || sizes.size() < outs.size()) return Error::invalidArgument("no such segment");
  const std::uint8_t type = header.gsoType & ~VirtioNetHeader::gsoEcn;
  if (type == VirtioNetHeader::gsoNone) {
    if (outs.empty()) return {};
    auto out = outs[0].subspan(offset);
    if (out.size() < packet.size()) return Error::invalidArgument("segment larger than its buffer");
    std::memmove(out.data(), packet.data(), packet.size());
    sizes[0] = packet.size();
    if (header.flags & VirtioNetHeader::needsChecksum) {
      // The field holds the pseudo-header's sum; the rest is summed over it.
      std::uint16_t sum = static_cast<std::uint16_t>(~fold(addBytes(out.first(packet.size()).subspan(header.checksumStart))));
      // UDP sends a zero checksum as all ones (zero means none).
      if (header.checksumOffset == 6 && sum == 0) sum = 0xffff;
      storeSum(out.data() + header.checksumStart + header.checksumOffset, sum);
    }
    return {};
  }
  const TcpPacket tcp = *parseTcp(packet);
  const std::size_t headers = tcp.headers();
  const std::size_t segment = header.gsoSize;
  const std::uint16_t firstId = tcp.version == 4 ? load16(&packet[4]) : 0;
  // Backwards, so that segment 0 may be cut where it lies: its headers are the
  // template of all the others and change last.
  for (std::size_t k = outs.size(); k-- > 0;) {
    const std::size_t index = first + k;
    const std::size_t start = std::min(index * segment, tcp.payload);
    const std::size_t length = std::min(segment, tcp.payload - start);
    auto out = outs[k].subspan(offset);
    if (out.size() < headers + length) return Error::invalidArgument("segment larger than its buffer");
    std::memmove(out.data() + headers, packet.data() + headers + start, length);
    std::memmove(out.data(), packet.data(), headers);
    std::uint8_t* ip = out.data();
    std::uint8_t* th = ip + tcp.ipHeader;
    setLengths(ip, tcp, tcp.tcpHeader + length);
    if (tcp.version == 4) {
      store16(ip + 4, static_cast<std::uint16_t>(firstId + index));
      setIpv4Checksum(ip, tcp.ipHeader);
    }
    store32(th + 4, tcp.sequence + static_cast<std::uint32_t>(start));
    std::uint8_t flags = tcp.flags;
    if (index + 1 != *count) flags &= static_cast<std::uint8_t>(~(fin | psh));
    if (index != 0) flags &= static_cast<std::uint8_t>(~cwr);
    th[13] = flags;
    setTcpChecksum(ip, tcp, tcp.tcpHeader + length);
    sizes[k] = headers + length;
  }
  return {};
}

std::vector<Group> coalesce(std::span<const std::span<std::uint8_t>> packets, std::size_t offset,
                            std::span<const std::uint8_t> checksumHolds) {
  struct Open {
    std::size_t group;
    TcpPacket last;
    std::uint32_t next;  // sequence expected next
  };
  std::vector<Group> groups;
  std::vector<Open> open;
  groups.reserve(packets.size());
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto packet = packets[i].subspan(offset);
    auto tcp = parseTcp(packet);
    // Only whole packets (no bytes past the IP length) with a checksum that holds:
    // the kernel trusts a super-packet's payload as it is.
    bool candidate = tcp && tcp->total == packet.size() && startsGroup(*tcp) &&
                     (i < checksumHolds.size() ? checksumHolds[i] != 0 : tcpChecksumValid(packet));
    if (!candidate) {
      // Nothing of its connection may pass it afterwards (a FIN, a reset, a bare ACK).
      if (tcp) {
        std::erase_if(open, [&](const Open& o) {
          auto leader = packets[groups[o.group].members.front()].subspan(offset);
          return sameConnection(leader, *parseTcp(leader), packet, *tcp);
        });
      }
      groups.push_back(Group{{i}, 0, 0});
      continue;
    }
    bool joined = false;
    for (auto it = open.begin(); it != open.end(); ++it) {
      Group& group = groups[it->group];
      auto leader = packets[group.members.front()].subspan(offset);
      auto leaderTcp = *parseTcp(leader);
      if (!sameFlow(leader, leaderTcp, packet, *tcp)) continue;
      // The flow's open group ends here unless this segment continues it exactly.
      bool fits = tcp->sequence == it->next && it->last.payload == group.segmentSize &&
                  tcp->payload <= group.segmentSize && group.members.size() < maxGroupMembers &&
                  leaderTcp.headers() + group.payload + tcp->payload <= maxIpLength;
      if (fits) {
        group.members.push_back(i);
        group.payload += tcp->payload;
        it->last = *tcp;
        it->next = tcp->sequence + static_cast<std::uint32_t>(tcp->payload);
        joined = true;
        // A PSH or a short segment ends the group.
        if ((tcp->flags & psh) || tcp->payload < group.segmentSize) open.erase(it);
      } else {
        open.erase(it);
      }
      break;
    }
    if (joined) continue;
    groups.push_back(Group{{i}, tcp->payload, tcp->payload});
    if (!(tcp->flags & psh)) open.push_back(Open{groups.size() - 1, *tcp, tcp->sequence + static_cast<std::uint32_t>(tcp->payload)});
  }
  return groups;
}

std::size_t payloadOffset(std::span<const std::uint8_t> packet) {
  auto tcp = parseTcp(packet);
  return tcp ? tcp->headers() : packet.size();
}

std::size_t superPacketHeaders(const Group& group, std::span<const std::span<std::uint8_t>> packets,
                               std::size_t offset, std::array<std::uint8_t, VirtioNetHeader::size + 120>& out) {
  auto leader = packets[group.members.front()].subspan(offset);
  const TcpPacket tcp = *parseTcp(leader);
  const TcpPacket last = *parseTcp(packets[group.members.back()].subspan(offset));
  std::uint8_t* ip = out.data() + VirtioNetHeader::size;
  std::memcpy(ip, leader.data(), tcp.headers());
  setLengths(ip, tcp, tcp.tcpHeader + group.payload);
  if (tcp.version == 4) setIpv4Checksum(ip, tcp.ipHeader);
  std::uint8_t* th = ip + tcp.ipHeader;
  th[13] = static_cast<std::uint8_t>(tcp.flags | (last.flags & psh));
  // Left for the kernel to complete over the whole payload: only the pseudo-header.
  const std::size_t tcpLength = tcp.tcpHeader + group.payload;
  storeSum(th + 16, fold(pseudoHeaderSum(std::span<const std::uint8_t>(ip, tcp.ipHeader), tcpProtocol, tcpLength)));

  VirtioNetHeader header;
  header.flags = VirtioNetHeader::needsChecksum;
  header.gsoType = tcp.version == 4 ? VirtioNetHeader::gsoTcpV4 : VirtioNetHeader::gsoTcpV6;
  header.headerLength = static_cast<std::uint16_t>(tcp.headers());
  header.gsoSize = static_cast<std::uint16_t>(group.segmentSize);
  header.checksumStart = static_cast<std::uint16_t>(tcp.ipHeader);
  header.checksumOffset = 16;
  header.write(std::span<std::uint8_t, VirtioNetHeader::size>(out.data(), VirtioNetHeader::size));
  return VirtioNetHeader::size + tcp.headers();
}

}  // namespace engine::wireguard::offload
