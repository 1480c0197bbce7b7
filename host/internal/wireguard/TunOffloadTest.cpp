/*
 * Tests the cutting of TCP super-packets into segments and the joining of segments back into
 * super-packets. Packets are built byte by byte from a TcpSpec, and their checksums come from
 * plain arithmetic kept here, so an error in the layer's own sums cannot hide itself. For cutting,
 * split() asks segmentCount() for the total and has writeSegments() fill separate buffers. For
 * joining, a Batch lays packets out behind headroom, coalesce() groups them, and assemble() turns
 * a group into the packet the TUN would receive. The round-trip suite chains both directions, and
 * the other tests check what must stay apart, what must be refused and how partial checksums are
 * completed.
 */
#include "host/internal/wireguard/TunOffload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/Bytes.h"

namespace engine::wireguard::offload {
namespace {

using halcyra::Bytes;

// Bits of the flags byte, which is byte 13 of the TCP header.
constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, CWR = 0x80;
// Passed to the layer as `offset`: each packet starts this far into its buffer.
constexpr std::size_t headroom = 16;

std::uint16_t be16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t be32(const std::uint8_t* at) { return std::uint32_t(be16(at)) << 16 | be16(at + 2); }
// Keeps only the low 16 bits of the value, so a length above 65535 would wrap without notice.
void put16(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}
void put32(std::uint8_t* at, std::uint32_t value) {
  put16(at, value >> 16);
  put16(at + 2, value & 0xffff);
}

// RFC 1071 the plain way, as a reference independent of the layer's own sums.
std::uint32_t wordSum(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0) {
  // Writing the bound as i + 1 < length keeps a length of 0 from underflowing. The 32-bit sum
  // cannot overflow at these sizes: it would take more than 65537 words of 0xffff.
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += be16(data + i);
  // An odd last byte counts as the high half of a word padded with zero: 12 34 56 sums as 0x1234 +
  // 0x5600 = 0x6834. Only the last part of a chained sum may therefore be odd.
  if (length % 2) sum += std::uint32_t(data[length - 1]) << 8;
  return sum;
}
// The loop is needed because a fold can carry again: 0x1ffff becomes 0x10000, then 0x0001, and the
// result is 0xfffe. Data that already contains its correct checksum sums to 0xffff and so gives 0,
// which is what checksumsValid() looks for.
std::uint16_t finish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}
// The addresses are 8 bytes from byte 12 in IPv4 and 32 bytes from byte 8 in IPv6. The result is
// neither folded nor complemented, so that it can be the starting sum for wordSum().
std::uint32_t pseudo(const Bytes& packet, std::uint8_t protocol, std::size_t length) {
  bool v4 = (packet[0] >> 4) == 4;
  std::uint32_t sum = v4 ? wordSum(packet.data() + 12, 8) : wordSum(packet.data() + 8, 32);
  return sum + protocol + static_cast<std::uint32_t>(length >> 16) + static_cast<std::uint32_t>(length & 0xffff);
}
// The low nibble of an IPv4 packet's first byte counts 4-byte words, so 0x45 gives 20. For IPv6
// only the fixed 40-byte header is counted, without extension headers.
std::size_t ipHeaderOf(const Bytes& packet) { return (packet[0] >> 4) == 4 ? std::size_t(packet[0] & 15) * 4 : 40; }
// True when the transport checksum (TCP or UDP) verifies, and the IPv4 header's too.
bool checksumsValid(const Bytes& packet, std::uint8_t protocol = 6) {
  std::size_t ip = ipHeaderOf(packet);
  if ((packet[0] >> 4) == 4 && finish(wordSum(packet.data(), ip)) != 0) return false;
  // The length comes from the buffer and not from the IP header, so stray bytes at the end of a
  // packet would enter the sum.
  std::size_t length = packet.size() - ip;
  return finish(wordSum(packet.data() + ip, length, pseudo(packet, protocol, length))) == 0;
}

// What tcpPacket() builds from. The defaults describe a plain ACK segment, so a test copies one
// spec and changes just the field it is about; lengths and checksums are worked out later, when
// the packet is built.
struct TcpSpec {
  int version = 4;
  std::uint32_t sequence = 1000;
  std::uint32_t acknowledgement = 77;
  std::uint8_t flags = ACK;
  std::uint16_t window = 512;
  Bytes options;  // a multiple of four bytes
  Bytes payload;
  std::uint8_t ttl = 64;
  std::uint16_t id = 0x1234;
  std::uint16_t fragment = 0x4000;  // DF
};

// Two one-byte no-ops in front of the 10-byte timestamp option make 12 bytes, which keeps the
// options a multiple of four. Both timestamp fields depend on the value, so another value changes
// both.
Bytes timestamps(std::uint32_t value) {
  Bytes out{1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0};
  put32(out.data() + 4, value);
  put32(out.data() + 8, value ^ 0x5a5a5a5a);
  return out;
}

// A repeatable generator: the same size and seed give the same bytes in every run. Bytes are taken
// from the upper bits of the state because the low bits of such a generator repeat after short
// cycles.
Bytes payloadOf(std::size_t size, unsigned seed) {
  Bytes out(size);
  std::uint32_t state = seed * 2654435761u + 7;
  for (auto& byte : out) {
    state = state * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(state >> 23);
  }
  return out;
}

// A TCP packet with correct lengths and checksums.
Bytes tcpPacket(const TcpSpec& spec) {
  std::size_t ip = spec.version == 4 ? 20 : 40;
  std::size_t tcp = 20 + spec.options.size();
  // Zero-filled, so both checksum fields are zero while their sums are taken below.
  Bytes packet(ip + tcp + spec.payload.size(), 0);
  std::uint8_t* h = packet.data();
  if (spec.version == 4) {
    h[0] = 0x45;
    put16(h + 2, static_cast<std::uint32_t>(packet.size()));
    put16(h + 4, spec.id);
    put16(h + 6, spec.fragment);
    h[8] = spec.ttl;
    h[9] = 6;
    const std::uint8_t addresses[8] = {10, 1, 0, 1, 10, 1, 0, 2};
    std::memcpy(h + 12, addresses, 8);
    // Must come after every other IPv4 header field is set, since the sum covers them all.
    put16(h + 10, finish(wordSum(h, 20)));
  } else {
    h[0] = 0x60;
    // The IPv6 length field leaves out the 40-byte header, whereas the IPv4 one above counts the
    // whole packet.
    put16(h + 4, static_cast<std::uint32_t>(tcp + spec.payload.size()));
    h[6] = 6;
    h[7] = spec.ttl;
    for (int i = 0; i < 16; ++i) {
      h[8 + i] = static_cast<std::uint8_t>(0xfd + i);
      // The last byte is one higher than in the source address, so the two addresses differ.
      h[24 + i] = static_cast<std::uint8_t>(0xfd + i + (i == 15));
    }
  }
  std::uint8_t* t = h + ip;
  put16(t, 40000);
  put16(t + 2, 443);
  put32(t + 4, spec.sequence);
  put32(t + 8, spec.acknowledgement);
  // The header length goes into the high nibble in 4-byte words: with 12 bytes of options, 32 / 4
  // = 8 gives 0x80.
  t[12] = static_cast<std::uint8_t>((tcp / 4) << 4);
  t[13] = spec.flags;
  put16(t + 14, spec.window);
  std::copy(spec.options.begin(), spec.options.end(), t + 20);
  std::copy(spec.payload.begin(), spec.payload.end(), t + tcp);
  std::size_t length = tcp + spec.payload.size();
  // Comes last because it covers the TCP header, the options and the payload.
  put16(t + 16, finish(wordSum(t, length, pseudo(packet, 6, length))));
  return packet;
}

// Packets as the device hands them over: behind headroom, in buffers of their own.
struct Batch {
  // `room` is the least size of each buffer, and a larger packet gets what it needs. The 0xee
  // filling makes bytes that were never written stand out from zeroes.
  explicit Batch(const std::vector<Bytes>& packets, std::size_t room = 2048) {
    for (const auto& packet : packets) {
      storage.emplace_back(std::max(room, headroom + packet.size()), 0xee);
      std::copy(packet.begin(), packet.end(), storage.back().begin() + headroom);
      sizes.push_back(packet.size());
    }
    // Spans are taken once all buffers exist, so growing `storage` cannot disturb them. Each
    // covers the headroom and the packet but not the spare room behind it, so its end marks the
    // end of the packet.
    for (std::size_t i = 0; i < storage.size(); ++i) spans.emplace_back(storage[i].data(), headroom + sizes[i]);
  }
  // Returns a copy of the bytes as they are now, at the packet's original size, so comparing it
  // with the input shows whether a call changed the packet in place.
  Bytes packet(std::size_t i) const {
    return Bytes(storage[i].begin() + headroom, storage[i].begin() + static_cast<std::ptrdiff_t>(headroom + sizes[i]));
  }
  std::vector<Bytes> storage;
  std::vector<std::size_t> sizes;
  std::vector<std::span<std::uint8_t>> spans;
};

// Describes a TCP packet to be cut every `segment` payload bytes. The checksum field lies 16 bytes
// into the TCP header, and checksumStart counts from the start of the IP header. headerLength
// stays 0.
VirtioNetHeader tsoHeader(const Bytes& superPacket, std::uint16_t segment) {
  VirtioNetHeader header;
  header.flags = VirtioNetHeader::needsChecksum;
  header.gsoType = (superPacket[0] >> 4) == 4 ? VirtioNetHeader::gsoTcpV4 : VirtioNetHeader::gsoTcpV6;
  header.gsoSize = segment;
  header.checksumStart = static_cast<std::uint16_t>(ipHeaderOf(superPacket));
  header.checksumOffset = 16;
  return header;
}

// Cuts a super-packet into buffers of their own, as the TUN layer does past the first.
std::vector<Bytes> split(const VirtioNetHeader& header, Bytes superPacket, std::size_t first = 0,
                         std::optional<std::size_t> count = std::nullopt) {
  auto total = segmentCount(header, superPacket);
  EXPECT_TRUE(total);
  if (!total) return {};
  // Without a count, everything from `first` to the end is cut; `first` must not exceed the total,
  // or the subtraction would wrap.
  std::size_t n = count.value_or(*total - first);
  // Made of n empty packets just to get n buffers; 70000 bytes hold the headroom and the largest
  // IPv4 packet, 65535 bytes.
  Batch out(std::vector<Bytes>(n), 70000);
  std::vector<std::span<std::uint8_t>> buffers;
  // The batch's own spans would cover just the headroom, as its packets are empty, so new ones are
  // made over the whole buffers.
  for (auto& storage : out.storage) buffers.emplace_back(storage);
  std::vector<std::size_t> sizes(n);
  // The layer gets a mutable span, but superPacket was taken by value, so the caller's packet
  // stays as it was and can be cut again.
  auto status = writeSegments(header, superPacket, first, buffers, sizes, headroom);
  EXPECT_TRUE(status) << status.error().message();
  std::vector<Bytes> segments;
  for (std::size_t i = 0; i < n; ++i) {
    // The lengths come from the local `sizes` that writeSegments() filled; those in the batch are
    // all 0.
    segments.emplace_back(out.storage[i].begin() + headroom,
                          out.storage[i].begin() + static_cast<std::ptrdiff_t>(headroom + sizes[i]));
  }
  return segments;
}

// The super-packet that a group of several members becomes on the TUN, with its
// checksum completed as the kernel would.
std::pair<VirtioNetHeader, Bytes> assemble(const Group& group, const Batch& batch) {
  std::array<std::uint8_t, VirtioNetHeader::size + 120> headers{};
  std::size_t length = superPacketHeaders(group, batch.spans, headroom, headers);
  auto header = VirtioNetHeader::parse(std::span<const std::uint8_t, VirtioNetHeader::size>(headers.data(), 10));
  // The virtio header is left off, so checksumStart can be used directly as an index into this
  // packet.
  Bytes packet(headers.begin() + VirtioNetHeader::size, headers.begin() + static_cast<std::ptrdiff_t>(length));
  for (std::size_t member : group.members) {
    Bytes whole = batch.packet(member);
    std::size_t start = payloadOffset(whole);
    // Only the payloads are appended: one set of headers, built for the group, replaces those of
    // the members.
    packet.insert(packet.end(), whole.begin() + static_cast<std::ptrdiff_t>(start), whole.end());
  }
  std::size_t at = header.checksumStart + header.checksumOffset;
  // The field holds the pseudo-header's sum at this point. It becomes the starting sum and the
  // field is zeroed, as leaving it in place would count it twice.
  std::uint32_t partial = be16(packet.data() + at);
  put16(packet.data() + at, 0);
  put16(packet.data() + at, finish(wordSum(packet.data() + header.checksumStart, packet.size() - header.checksumStart, partial)));
  return {header, packet};
}

struct RoundTrip {
  const char* name;
  int version;
  std::uint8_t flags;
  bool withTimestamps;
  // Members of each group, by segment index, for `segments` segments.
  std::function<std::vector<std::vector<std::size_t>>(std::size_t segments)> groups;
};
// Lets GoogleTest show the case's name in place of the raw bytes of the struct.
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

// Expects a single group holding every index: n = 3 gives {{0, 1, 2}}.
std::vector<std::vector<std::size_t>> allTogether(std::size_t n) {
  std::vector<std::size_t> all(n);
  for (std::size_t i = 0; i < n; ++i) all[i] = i;
  return {all};
}

// The word sum against the plain reference, over lengths around every step of the wide
// loops (odd ones, ones not a multiple of 8, 32 or 64) at every alignment, with bytes
// that make every carry count; and sums that go on over a later part, from a start
// near the top of 64 bits.
TEST(TunOffloadTest, WordSumsMatchThePlainSumAtEveryLengthAndAlignment) {
  // 2200 bytes cover the longest length, 2100, at the highest alignment, 7.
  Bytes noise = payloadOf(2200, 3);
  Bytes ones(2200, 0xff);
  const std::size_t lengths[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 31, 32, 33, 63, 64, 65, 127, 128, 129, 191, 255, 1368, 1399, 2100};
  for (const Bytes* bytes : {&noise, &ones}) {
    for (std::size_t length : lengths) {
      for (std::size_t align = 0; align < 8; ++align) {
        std::span<const std::uint8_t> part(bytes->data() + align, length);
        std::uint16_t folded = fold(addBytes(part));
        std::uint8_t stored[2];
        // fold() returns a word in memory order, so it is stored as bytes and read back with
        // be16() before being compared with the big-endian reference.
        std::memcpy(stored, &folded, 2);
        std::uint32_t reference = wordSum(part.data(), length);
        EXPECT_EQ(finish(be16(stored)), finish(reference)) << "length " << length << ", alignment " << align;
      }
    }
  }
  // Every split point is even, because an odd first part would shift which bytes pair up into
  // words in the second.
  for (std::size_t split : {0, 2, 8, 64, 130, 1366}) {
    std::span<const std::uint8_t> all(noise.data() + 1, 1399);
    // This is 2^64 - 4, so adding the data runs past 64 bits, and the sums agree only if the carry
    // is brought back in at the bottom.
    const std::uint64_t start = ~std::uint64_t{0} - 3;
    EXPECT_EQ(fold(addBytes(all.subspan(split), addBytes(all.first(split), start))), fold(addBytes(all, start)))
        << "split at " << split;
  }
}

class TunOffloadRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

// A super-packet from the TUN is cut into segments with valid checksums that carry
// every byte; those segments, coming back, make the same super-packet again.
TEST_P(TunOffloadRoundTrip, SplitAndCoalesceKeepEveryByteAndValidChecksums) {
  const auto& c = GetParam();
  TcpSpec spec;
  spec.version = c.version;
  spec.flags = c.flags;
  spec.sequence = 0xfffff000;  // wraps within the packet
  if (c.withTimestamps) spec.options = timestamps(99);
  spec.payload = payloadOf(10000, 3);
  const Bytes superPacket = tcpPacket(spec);
  const std::uint16_t mss = 1388;
  const auto header = tsoHeader(superPacket, mss);
  auto segments = split(header, superPacket);
  // Rounded up: 10000 bytes at 1388 give 8 segments, seven full ones and a last one of 284 bytes.
  ASSERT_EQ(segments.size(), (spec.payload.size() + mss - 1) / mss);

  Bytes carried;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    SCOPED_TRACE("segment " + std::to_string(k));
    const Bytes& s = segments[k];
    std::size_t ip = ipHeaderOf(s);
    std::size_t headers = ip + 20 + spec.options.size();
    EXPECT_TRUE(checksumsValid(s));
    EXPECT_LE(s.size() - headers, mss);
    if (c.version == 4) {
      EXPECT_EQ(be16(s.data() + 2), s.size());
      // The id grows by one per segment and wraps at 16 bits; segment 7 has 0x1234 + 7 = 0x123b.
      EXPECT_EQ(be16(s.data() + 4), static_cast<std::uint16_t>(spec.id + k));
    } else {
      EXPECT_EQ(be16(s.data() + 4) + 40u, s.size());
    }
    // Both sides wrap at 32 bits: segment 3 starts 4164 bytes in, and 0xfffff000 + 4164 is 68.
    EXPECT_EQ(be32(s.data() + ip + 4), spec.sequence + static_cast<std::uint32_t>(k * mss));
    std::uint8_t flags = s[ip + 13];
    bool last = k + 1 == segments.size();
    EXPECT_EQ(flags & (FIN | PSH), last ? (c.flags & (FIN | PSH)) : 0);
    EXPECT_EQ(flags & CWR, k == 0 ? (c.flags & CWR) : 0);
    EXPECT_EQ(flags & ACK, ACK);
    EXPECT_TRUE(std::equal(s.begin() + static_cast<std::ptrdiff_t>(ip + 20), s.begin() + static_cast<std::ptrdiff_t>(headers),
                           spec.options.begin()));
    carried.insert(carried.end(), s.begin() + static_cast<std::ptrdiff_t>(headers), s.end());
  }
  EXPECT_EQ(carried, spec.payload);

  // The cut segments serve as the incoming batch, so joining is tested on what the layer itself
  // wrote.
  Batch batch(segments);
  auto groups = coalesce(batch.spans, headroom);
  std::vector<std::vector<std::size_t>> members;
  for (const auto& group : groups) members.push_back(group.members);
  ASSERT_EQ(members, c.groups(segments.size()));
  Bytes again;
  for (const auto& group : groups) {
    // A group of one gets no new headers, so its payload is read from the packet itself.
    if (group.members.size() == 1) {
      const Bytes alone = batch.packet(group.members[0]);
      again.insert(again.end(), alone.begin() + static_cast<std::ptrdiff_t>(payloadOffset(alone)), alone.end());
      continue;
    }
    auto [virtio, packet] = assemble(group, batch);
    EXPECT_EQ(virtio.gsoType, header.gsoType);
    // The segment size is that of the full members, even when the group ends with the short
    // 284-byte segment.
    EXPECT_EQ(virtio.gsoSize, mss);
    EXPECT_EQ(virtio.flags, VirtioNetHeader::needsChecksum);
    EXPECT_EQ(virtio.checksumStart, ipHeaderOf(superPacket));
    EXPECT_EQ(virtio.checksumOffset, 16);
    EXPECT_EQ(virtio.headerLength, payloadOffset(packet));
    EXPECT_TRUE(checksumsValid(packet));
    // packet() returns a temporary, and binding it to a const reference keeps it alive until the
    // end of this pass of the loop.
    const Bytes& leader = batch.packet(group.members.front());
    std::size_t ip = ipHeaderOf(packet);
    EXPECT_EQ(be32(packet.data() + ip + 4), be32(leader.data() + ip + 4));  // the first member's sequence
    // PSH is masked out because it sits on the last segment: the leader lacks it while the joined
    // packet may carry it.
    EXPECT_EQ(packet[ip + 13] & ~PSH, leader[ip + 13] & ~PSH);
    std::size_t start = payloadOffset(packet);
    again.insert(again.end(), packet.begin() + static_cast<std::ptrdiff_t>(start), packet.end());
  }
  EXPECT_EQ(again, spec.payload);
}

// The last argument turns the case's name into the test's name, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunOffloadRoundTrip,
    ::testing::Values(RoundTrip{"Ipv4", 4, ACK | PSH, false, allTogether},
                      RoundTrip{"Ipv6WithTimestamps", 6, ACK | PSH, true, allTogether},
                      RoundTrip{"Ipv4WithTimestamps", 4, ACK, true, allTogether},
                      // FIN stays on the last segment, which then goes alone.
                      RoundTrip{"Ipv6Fin", 6, ACK | PSH | FIN, false,
                                [](std::size_t n) {
                                  // With 8 segments the expected groups are {0..6} and {7}.
                                  auto groups = allTogether(n - 1);
                                  groups.push_back({n - 1});
                                  return groups;
                                }},
                      // CWR stays on the first segment, which goes alone.
                      RoundTrip{"Ipv4Cwr", 4, ACK | CWR, true,
                                [](std::size_t n) {
                                  std::vector<std::vector<std::size_t>> groups{{0}};
                                  // allTogether() counts from 0, so the indexes are moved up by
                                  // one to pass over the first segment: with 8 segments, 0..6
                                  // becomes 1..7.
                                  auto rest = allTogether(n - 1).front();
                                  for (auto& i : rest) ++i;
                                  groups.push_back(rest);
                                  return groups;
                                }}),
    [](const auto& param) { return std::string(param.param.name); });

// One way to make the second packet unfit. `change` edits the spec before the packet is built, so
// its checksums still hold; `damage` edits the finished bytes and leaves the checksums as they
// were. Either may be empty and is then skipped.
struct Uncoalescable {
  const char* name;
  std::function<void(TcpSpec& second)> change;
  std::function<void(Bytes& second)> damage;
};
void PrintTo(const Uncoalescable& c, std::ostream* out) { *out << c.name; }

class TunOffloadApart : public ::testing::TestWithParam<Uncoalescable> {};

// Two full segments of one flow that differ in one thing the receiver must see stay
// two packets, each written exactly as it came.
TEST_P(TunOffloadApart, APacketThatCannotJoinPassesUntouched) {
  for (int version : {4, 6}) {
    SCOPED_TRACE(version == 4 ? "IPv4" : "IPv6");
    TcpSpec first;
    first.version = version;
    first.options = timestamps(5);
    first.payload = payloadOf(1200, 1);
    TcpSpec second = first;
    // The second packet starts out as the exact continuation of the first, at sequence 1000 + 1200
    // = 2200 with the next IPv4 id, so that the case's single difference is what keeps them apart.
    second.sequence = first.sequence + 1200;
    second.id = static_cast<std::uint16_t>(first.id + 1);
    second.payload = payloadOf(1200, 2);
    if (GetParam().change) GetParam().change(second);
    Bytes secondPacket = tcpPacket(second);
    if (GetParam().damage) GetParam().damage(secondPacket);
    const std::vector<Bytes> packets{tcpPacket(first), secondPacket};
    Batch batch(packets);
    // Summed here, or before by whoever opened the packets.
    const std::uint8_t verdicts[] = {tcpChecksumValid(packets[0]), tcpChecksumValid(packets[1])};
    // An empty span makes coalesce() sum the packets itself, a filled one makes it go by the
    // verdicts; both ways must give the same groups.
    for (auto checksumHolds : {std::span<const std::uint8_t>(), std::span<const std::uint8_t>(verdicts)}) {
      SCOPED_TRACE(checksumHolds.empty() ? "summed when joined" : "summed before");
      auto groups = coalesce(batch.spans, headroom, checksumHolds);
      ASSERT_EQ(groups.size(), 2u);
      EXPECT_EQ(groups[0].members, std::vector<std::size_t>{0});
      EXPECT_EQ(groups[1].members, std::vector<std::size_t>{1});
      // Compared with the bytes from before the call, so a header rewritten in place would show.
      EXPECT_EQ(batch.packet(0), packets[0]);
      EXPECT_EQ(batch.packet(1), packets[1]);
    }
  }
}

// A segment whose sum was found not to hold never joins, whatever its bytes say now:
// the joined super-packet's checksum is completed over every member, and would make
// it valid.
TEST(TunOffloadTest, ASegmentFoundNotToHoldStaysApart) {
  TcpSpec a;
  a.payload = payloadOf(1000, 1);
  TcpSpec b = a;
  b.sequence += 1000;
  b.payload = payloadOf(1000, 2);
  TcpSpec c = b;
  c.sequence += 1000;
  c.payload = payloadOf(1000, 3);
  Batch batch({tcpPacket(a), tcpPacket(b), tcpPacket(c)});
  // All three packets have correct checksums, so only the 0 speaks against the middle one. The
  // third cannot join the first either: it starts at 3000, where 2000 would come next.
  const std::uint8_t verdicts[] = {1, 0, 1};
  auto groups = coalesce(batch.spans, headroom, verdicts);
  ASSERT_EQ(groups.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(groups[i].members, std::vector<std::size_t>{i});
  // The same batch joins into one group once every verdict is 1, so nothing but the verdict kept
  // the packets apart.
  const std::uint8_t allHold[] = {1, 1, 1};
  EXPECT_EQ(coalesce(batch.spans, headroom, allHold).size(), 1u);
}

// A longer second segment cannot join because every member but the last must have the segment
// size, and the last may only be shorter. NotTcp overwrites the protocol byte, at 9 in IPv4 and 6
// in IPv6, and BytesPastTheIpLength adds a byte that the IP length does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, TunOffloadApart,
    ::testing::Values(
        Uncoalescable{"Syn", [](TcpSpec& s) { s.flags = ACK | SYN; }, {}},
        Uncoalescable{"Reset", [](TcpSpec& s) { s.flags = ACK | RST; }, {}},
        Uncoalescable{"OtherAcknowledgement", [](TcpSpec& s) { s.acknowledgement += 1; }, {}},
        Uncoalescable{"OtherWindow", [](TcpSpec& s) { s.window = 1024; }, {}},
        Uncoalescable{"SequenceGap", [](TcpSpec& s) { s.sequence += 1; }, {}},
        Uncoalescable{"OtherTimestamps", [](TcpSpec& s) { s.options = timestamps(6); }, {}},
        Uncoalescable{"LongerThanTheFirst", [](TcpSpec& s) { s.payload = payloadOf(1300, 2); }, {}},
        Uncoalescable{"OtherHopLimit", [](TcpSpec& s) { s.ttl = 63; }, {}},
        Uncoalescable{"NoPayload", [](TcpSpec& s) { s.payload.clear(); }, {}},
        Uncoalescable{"BadChecksum", {}, [](Bytes& p) { p[p.size() - 1] ^= 1; }},
        Uncoalescable{"NotTcp", {}, [](Bytes& p) { p[(p[0] >> 4) == 4 ? 9 : 6] = 17; }},
        Uncoalescable{"BytesPastTheIpLength", {}, [](Bytes& p) { p.push_back(0); }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(TunOffloadTest, AFragmentOrAShortSegmentEndsTheGroup) {
  TcpSpec a;
  a.payload = payloadOf(1000, 1);
  TcpSpec b = a;
  b.sequence += 1000;
  b.payload = payloadOf(400, 2);  // short: the group ends with it
  TcpSpec c = a;
  // Continues the short segment exactly, at 2400, yet must start a new group: cutting the joined
  // 2400 bytes at 1000 would give 1000, 1000 and 400 instead of the original 1000, 400 and 1000.
  c.sequence += 1400;
  TcpSpec fragment = a;
  // Follows on from c at 3400, so its sequence number is no reason to keep it apart; the fragment
  // bit is.
  fragment.sequence += 2400;
  fragment.fragment = 0x2000;  // more fragments
  Batch batch({tcpPacket(a), tcpPacket(b), tcpPacket(c), tcpPacket(fragment)});
  auto groups = coalesce(batch.spans, headroom);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].members, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(groups[0].segmentSize, 1000u);
  EXPECT_EQ(groups[0].payload, 1400u);
  EXPECT_EQ(groups[1].members, std::vector<std::size_t>{2});
  EXPECT_EQ(groups[2].members, std::vector<std::size_t>{3});
}

TEST(TunOffloadTest, FlowsInterleavedCoalesceApartAndABareAckKeepsItsPlace) {
  TcpSpec a;
  a.payload = payloadOf(1000, 1);
  TcpSpec other = a;
  other.acknowledgement = 5;  // same ports, but interleaved with another flow of its own
  other.version = 6;
  TcpSpec a2 = a;
  a2.sequence += 1000;
  TcpSpec bare = a;
  // Carries the number that comes next in the flow, 3000, but has no payload to join.
  bare.sequence += 2000;
  bare.payload.clear();
  TcpSpec a3 = a;
  a3.sequence += 2000;
  Batch batch({tcpPacket(a), tcpPacket(other), tcpPacket(a2), tcpPacket(bare), tcpPacket(a3)});
  auto groups = coalesce(batch.spans, headroom);
  ASSERT_EQ(groups.size(), 4u);
  // Index 2 joins index 0 across the packet of the other flow, so order is kept within a flow but
  // not between flows.
  EXPECT_EQ(groups[0].members, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(groups[1].members, std::vector<std::size_t>{1});
  EXPECT_EQ(groups[2].members, std::vector<std::size_t>{3});
  // Continues group 0 at 3000, but joining it would put this data in front of the bare ACK that
  // came before it.
  EXPECT_EQ(groups[3].members, std::vector<std::size_t>{4});
}

TEST(TunOffloadTest, SegmentsCutInSeveralCallsMatchOneCut) {
  TcpSpec spec;
  spec.version = 6;
  spec.payload = payloadOf(5000, 9);
  const Bytes superPacket = tcpPacket(spec);
  const auto header = tsoHeader(superPacket, 1000);
  auto whole = split(header, superPacket);
  ASSERT_EQ(whole.size(), 5u);
  auto head = split(header, superPacket, 0, 2);
  // Segment numbers count from the start of the super-packet and not of the call, so this part
  // begins at sequence 1000 + 2 * 1000 = 3000.
  auto tail = split(header, superPacket, 2, 3);
  head.insert(head.end(), tail.begin(), tail.end());
  EXPECT_EQ(head, whole);
}

TEST(TunOffloadTest, APartialChecksumIsCompleted) {
  // UDP/IPv4 as the kernel hands it over with checksum offload: the field holds the
  // pseudo-header's sum.
  Bytes packet(28 + 333);
  packet[0] = 0x45;
  put16(packet.data() + 2, static_cast<std::uint32_t>(packet.size()));
  packet[8] = 64;
  packet[9] = 17;
  const std::uint8_t addresses[8] = {10, 1, 0, 1, 10, 1, 0, 2};
  std::memcpy(packet.data() + 12, addresses, 8);
  put16(packet.data() + 10, finish(wordSum(packet.data(), 20)));
  put16(packet.data() + 20, 5353);
  put16(packet.data() + 22, 53);
  put16(packet.data() + 24, 8 + 333);
  auto body = payloadOf(333, 4);
  std::memcpy(packet.data() + 28, body.data(), body.size());
  std::uint32_t partial = pseudo(packet, 17, 8 + 333);
  while (partial >> 16) partial = (partial & 0xffff) + (partial >> 16);
  // Folded but not complemented: this is a starting sum still to be completed, not a finished
  // checksum.
  put16(packet.data() + 26, partial);
  VirtioNetHeader header;
  header.flags = VirtioNetHeader::needsChecksum;
  header.checksumStart = 20;
  // The UDP checksum lies 6 bytes into its header, at byte 20 + 6 = 26 of the packet. gsoType
  // keeps its default, gsoNone, so the packet comes out whole as a single segment.
  header.checksumOffset = 6;
  auto out = split(header, packet);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(checksumsValid(out[0], 17));
  EXPECT_TRUE(std::equal(out[0].begin() + 28, out[0].end(), body.begin()));
}

TEST(TunOffloadTest, MalformedOrUnaskedForPacketsAreRefused) {
  TcpSpec spec;
  spec.payload = payloadOf(3000, 1);
  const Bytes v4 = tcpPacket(spec);
  auto header = tsoHeader(v4, 1000);
  // The unchanged header is accepted, so each refusal that follows comes from the one thing
  // altered.
  EXPECT_TRUE(segmentCount(header, v4));
  auto asV6 = header;
  asV6.gsoType = VirtioNetHeader::gsoTcpV6;
  EXPECT_FALSE(segmentCount(asV6, v4));
  auto udp = header;
  // Neither of the two TCP types, so it is refused although the packet itself is well formed.
  udp.gsoType = 3;
  EXPECT_FALSE(segmentCount(udp, v4));
  auto zero = header;
  // With a segment size of 0 no segment would carry payload, and there would be no finite count to
  // return.
  zero.gsoSize = 0;
  EXPECT_FALSE(segmentCount(zero, v4));
  // 30 bytes hold the IPv4 header but only 10 of the 20 bytes of the TCP header.
  EXPECT_FALSE(segmentCount(header, Bytes(v4.begin(), v4.begin() + 30)));
  VirtioNetHeader outside;
  outside.flags = VirtioNetHeader::needsChecksum;
  // Puts the checksum field past the last byte of the 3040-byte packet. gsoType is gsoNone here,
  // so the bounds must be checked for packets that are not cut as well.
  outside.checksumStart = static_cast<std::uint16_t>(v4.size());
  EXPECT_FALSE(segmentCount(outside, v4));
}

}  // namespace
}  // namespace engine::wireguard::offload
