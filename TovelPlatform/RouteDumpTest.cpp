/*
 * Builds rtnetlink dump datagrams byte by byte in memory and checks what the scanner makes of
 * them, so no kernel socket is needed. The helpers nest: attributes go into a route body, the body
 * into a netlink message, and messages are joined into a datagram. Datagrams go either straight to
 * scanRouteDumpChunk, which judges one alone, or through a receive callback to scanRouteDump,
 * which reads on until it has an answer. Messages and queries share one sequence number and port
 * by default, so a case that needs a mismatch has to change them on purpose.
 */
#include "TovelPlatform/RouteDump.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

namespace tovel::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t sequence = 1;
constexpr std::uint32_t port = 4242;
constexpr std::uint32_t utun4 = 4;
constexpr std::uint32_t utun7 = 7;
constexpr std::uint32_t en0 = 2;

// Copies the object's raw bytes, in host byte order as netlink headers and integers are. memcpy is
// needed because the end of the vector need not be aligned for T.
template <typename T>
void append(Bytes& out, const T& value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof value);
  std::memcpy(out.data() + at, &value, sizeof value);
}

// Rounds the size up to a multiple of 4 with zeros, the alignment netlink gives messages and
// attributes: 7 bytes become 8, and 8 stay 8.
void pad(Bytes& out) { out.resize((out.size() + 3) & ~std::size_t{3}, 0); }

// The length field counts header and payload but not the padding: a payload of 3 bytes gives
// length 7 and takes 8 bytes in the buffer.
void attribute(Bytes& out, std::uint16_t type, const Bytes& payload) {
  append(out, nlattr{static_cast<std::uint16_t>(NLA_HDRLEN + payload.size()), type});
  out.insert(out.end(), payload.begin(), payload.end());
  pad(out);
}

Bytes u32(std::uint32_t value) {
  Bytes out;
  append(out, value);
  return out;
}

Bytes address(const char* text) {
  Bytes out(text[0] != '\0' && std::strchr(text, ':') ? 16 : 4);
  inet_pton(out.size() == 4 ? AF_INET : AF_INET6, text, out.data());
  return out;
}

struct Hop {
  std::uint32_t index;
  std::uint8_t flags = 0;
};

// Each hop is an 8-byte rtnexthop followed by its own attributes, and rtnh_len covers both. With a
// gateway attribute of 4 + 4 bytes that is 16, the distance to the next hop.
Bytes nextHops(const std::vector<Hop>& hops) {
  Bytes out;
  for (const auto& hop : hops) {
    Bytes gateway;
    attribute(gateway, RTA_GATEWAY, address("10.1.0.1"));
    rtnexthop header{};
    header.rtnh_len = static_cast<unsigned short>(sizeof header + gateway.size());
    header.rtnh_flags = hop.flags;
    header.rtnh_ifindex = static_cast<int>(hop.index);
    append(out, header);
    out.insert(out.end(), gateway.begin(), gateway.end());
  }
  return out;
}

// One netlink message: the header with its final length, then the body.
Bytes message(std::uint16_t type, const Bytes& body, std::uint16_t flags = NLM_F_MULTI, std::uint32_t seq = sequence,
              std::uint32_t pid = port) {
  Bytes out;
  nlmsghdr header{};
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = seq;
  header.nlmsg_pid = pid;
  append(out, header);
  out.insert(out.end(), body.begin(), body.end());
  pad(out);
  return out;
}

struct Route {
  std::uint8_t family = AF_INET;
  const char* destination = "10.0.0.5";  // "" for no RTA_DST
  std::uint32_t outputInterface = 0;     // 0 for no RTA_OIF
  std::vector<Hop> hops = {};            // empty for no RTA_MULTIPATH
  std::uint8_t table = 51820 & 0xff;
};

rtmsg ipv4Route() {
  rtmsg header{};
  header.rtm_family = AF_INET;
  return header;
}

// The order of the attributes matters: RTA_TABLE comes first and RTA_DST right after it, and the
// malformed cases compute the destination's offset from that.
Bytes routeBody(const Route& route) {
  Bytes body;
  rtmsg header{};
  header.rtm_family = route.family;
  header.rtm_dst_len = route.family == AF_INET ? 32 : 128;
  header.rtm_table = RT_TABLE_UNSPEC;
  header.rtm_type = RTN_UNICAST;
  append(body, header);
  attribute(body, RTA_TABLE, u32(51820));
  if (route.destination[0] != '\0') attribute(body, RTA_DST, address(route.destination));
  if (route.outputInterface) attribute(body, RTA_OIF, u32(route.outputInterface));
  if (!route.hops.empty()) attribute(body, RTA_MULTIPATH, nextHops(route.hops));
  return body;
}

Bytes routeMessage(const Route& route) { return message(RTM_NEWROUTE, routeBody(route)); }

Bytes done(int status = 0) { return message(NLMSG_DONE, u32(static_cast<std::uint32_t>(status))); }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

RouteQuery queryFor(const char* destination) {
  RouteQuery query;
  query.destination = *HostAddress::parse(destination);
  query.prefix = "utun";
  query.interfaceName = [](std::uint32_t index) -> std::optional<std::string> {
    static const std::map<std::uint32_t, std::string> names = {{utun4, "utun4"}, {utun7, "utun7"}, {en0, "en0"}};
    const auto found = names.find(index);
    if (found == names.end()) return std::nullopt;
    return found->second;
  };
  query.sequence = sequence;
  query.portID = port;
  return query;
}

// A dump that arrives as these datagrams and then fails.
int scan(const std::vector<Bytes>& datagrams, const char* destination = "10.0.0.5") {
  std::size_t next = 0;
  return scanRouteDump(
      [&](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
        // Running out counts as a failed receive, so a list without an end message gives -1 unless
        // a match stops the scan first.
        if (next == datagrams.size()) return std::nullopt;
        const auto& datagram = datagrams[next++];
        std::copy(datagram.begin(), datagram.end(), buffer.begin());
        return datagram.size();
      },
      queryFor(destination));
}

// Each route travels with an end message, so 0 means the dump was read through and nothing
// matched. The last case holds the wanted IPv4 address in its IPv4-mapped IPv6 form, which must
// not match: the families have to agree as well.
TEST(RouteDump, ARouteToTheDestinationThroughAPrefixedInterfaceIsFound) {
  struct Case {
    const char* why;
    Route route;
    const char* destination;
    int expected;
  } cases[] = {
      {"output interface utun4", {.outputInterface = utun4}, "10.0.0.5", 1},
      {"output interface en0", {.outputInterface = en0}, "10.0.0.5", 0},
      {"an interface that is gone", {.outputInterface = 99}, "10.0.0.5", 0},
      {"another destination", {.destination = "10.0.0.6", .outputInterface = utun4}, "10.0.0.5", 0},
      {"no destination (a default route)", {.destination = "", .outputInterface = utun4}, "10.0.0.5", 0},
      {"a next hop through utun7", {.hops = {{en0}, {utun7}}}, "10.0.0.5", 1},
      {"next hops through en0 only", {.hops = {{en0}, {en0}}}, "10.0.0.5", 0},
      {"a link-down next hop still counts", {.hops = {{utun4, RTNH_F_LINKDOWN | RTNH_F_DEAD}}}, "10.0.0.5", 1},
      {"IPv6 through utun4", {.family = AF_INET6, .destination = "fd00::5", .outputInterface = utun4}, "fd00::5", 1},
      {"an IPv6 route for an IPv4 destination",
       {.family = AF_INET6, .destination = "::ffff:10.0.0.5", .outputInterface = utun4}, "10.0.0.5", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan({joined({routeMessage(c.route), done()})}, c.destination), c.expected) << c.why;
  }
}

// In the last case the route has the wanted destination and interface, so only its family, 128,
// keeps it from matching.
TEST(RouteDump, TheDumpMayTakeManyDatagramsAndEndsOnlyWithItsEnd) {
  const auto other = routeMessage({.outputInterface = en0});
  const auto match = routeMessage({.outputInterface = utun4});
  EXPECT_EQ(scan({other, joined({other, other}), done()}), 0);
  // No end message follows, so reading on past the match would turn this 1 into -1.
  EXPECT_EQ(scan({other, match}), 1) << "a match ends the dump early";
  EXPECT_EQ(scan({other, other}), -1) << "receiving fails before the end";
  EXPECT_EQ(scan({other, Bytes{}}), -1) << "the socket closed before the end";
  EXPECT_EQ(scan({joined({done(), match})}), 0) << "nothing after the end counts";
  // Messages other than routes are passed over.
  EXPECT_EQ(scan({joined({message(NLMSG_NOOP, {}), message(RTM_NEWADDR, Bytes(8, 0)), done()})}), 0);
  // Routes of other families are passed over whatever their attributes hold.
  EXPECT_EQ(scan({joined({message(RTM_NEWROUTE, joined({routeBody({.family = 128, .outputInterface = utun4})})), done()})}),
            0);
}

TEST(RouteDump, InterfaceNamesAreLookedUpOnlyForRoutesToTheDestination) {
  auto query = queryFor("10.0.0.5");
  int lookups = 0;
  query.interfaceName = [&](std::uint32_t) -> std::optional<std::string> {
    ++lookups;
    return "en0";
  };
  // Both the output interface and the hop have names that would match; the other destination has
  // to rule the route out before either is looked up.
  const auto elsewhere = routeMessage({.destination = "10.0.0.6", .outputInterface = utun4, .hops = {{utun7}}});
  EXPECT_EQ(scanRouteDumpChunk(joined({elsewhere, elsewhere}), query), RouteDumpStep::more);
  EXPECT_EQ(lookups, 0);
  // One output interface and two hops make three lookups: the name never begins with utun, so
  // nothing stops the search early, and a repeated index is asked for again.
  EXPECT_EQ(scanRouteDumpChunk(routeMessage({.outputInterface = en0, .hops = {{en0}, {en0}}}), query),
            RouteDumpStep::more);
  EXPECT_EQ(lookups, 3);
}

TEST(RouteDump, MalformedInterruptedOrFailedDumpsFailTheCheck) {
  const auto good = routeMessage({.outputInterface = en0});

  Bytes lengthPastBuffer = good;
  // The good message is 16 + 12 + 3 * 8 = 52 bytes long; its header now claims 56.
  reinterpret_cast<nlmsghdr*>(lengthPastBuffer.data())->nlmsg_len += 4;

  // The RTA_DST attribute (after rtmsg and RTA_TABLE) claims more than its message holds.
  Bytes attributePastMessage = good;
  // 16 + 12 + 4 + 4 = 36: past the message header, the rtmsg and the whole RTA_TABLE attribute.
  // From there 16 bytes remain in the message, far fewer than the 200 claimed.
  const std::size_t destinationAttribute = NLMSG_HDRLEN + sizeof(rtmsg) + NLA_HDRLEN + 4;
  reinterpret_cast<nlattr*>(attributePastMessage.data() + destinationAttribute)->nla_len = 200;

  Bytes attributeHeaderCut = message(RTM_NEWROUTE, joined({routeBody({.outputInterface = en0}), Bytes{8, 0}}));
  // The message ends two bytes into one more attribute header.
  reinterpret_cast<nlmsghdr*>(attributeHeaderCut.data())->nlmsg_len -= 2;

  // Three bytes are one short of an IPv4 address. The attribute itself is well formed, with length
  // 7, so the refusal has to come from the size of the destination.
  Bytes shortDestination;
  {
    Bytes body;
    append(body, ipv4Route());
    attribute(body, RTA_DST, Bytes{10, 0, 0});
    shortDestination = message(RTM_NEWROUTE, body);
  }
  Bytes shortInterface;
  {
    Bytes body;
    append(body, ipv4Route());
    attribute(body, RTA_OIF, Bytes{4, 0});
    shortInterface = message(RTM_NEWROUTE, body);
  }
  Bytes hopPastAttribute;
  {
    Bytes hops = nextHops({{utun4}});
    reinterpret_cast<rtnexthop*>(hops.data())->rtnh_len = 64;
    Bytes body;
    append(body, ipv4Route());
    attribute(body, RTA_MULTIPATH, hops);
    hopPastAttribute = message(RTM_NEWROUTE, body);
  }
  Bytes hopCut;
  {
    Bytes body;
    append(body, ipv4Route());
    attribute(body, RTA_MULTIPATH, Bytes(6, 0));
    hopCut = message(RTM_NEWROUTE, body);
  }
  nlmsgerr refusal{};
  refusal.error = -EPERM;
  Bytes refusalBody;
  append(refusalBody, refusal);

  struct Case {
    const char* why;
    Bytes datagram;
  } cases[] = {
      {"a truncated header", Bytes(good.begin(), good.begin() + 10)},
      {"a header and nothing else of its message", Bytes(good.begin(), good.begin() + NLMSG_HDRLEN)},
      {"a good message followed by a cut one", joined({good, Bytes(good.begin(), good.begin() + 10)})},
      {"a length past the buffer", lengthPastBuffer},
      {"a length below a header", [] {
         Bytes bytes = done();
         reinterpret_cast<nlmsghdr*>(bytes.data())->nlmsg_len = 8;
         return bytes;
       }()},
      {"a route without its rtmsg", message(RTM_NEWROUTE, Bytes(8, 0))},
      {"an attribute past its message", attributePastMessage},
      {"an attribute header cut by its message", attributeHeaderCut},
      {"a destination of three bytes", shortDestination},
      {"an output interface of two bytes", shortInterface},
      {"a next hop past its attribute", hopPastAttribute},
      {"a next hop shorter than its header", hopCut},
      {"an error message", message(NLMSG_ERROR, refusalBody)},
      {"an overrun", message(NLMSG_OVERRUN, {})},
      {"an interrupted dump", joined({message(RTM_NEWROUTE, routeBody({.outputInterface = en0}), NLM_F_MULTI | NLM_F_DUMP_INTR),
                                      done()})},
      {"an interrupted end", message(NLMSG_DONE, u32(0), NLM_F_MULTI | NLM_F_DUMP_INTR)},
      {"an end with an error", done(-EMSGSIZE)},
      {"another sequence number", message(RTM_NEWROUTE, routeBody({.outputInterface = en0}), NLM_F_MULTI, sequence + 1)},
      {"another port", message(RTM_NEWROUTE, routeBody({.outputInterface = en0}), NLM_F_MULTI, sequence, port + 1)},
  };
  // Each datagram is judged alone and then with a proper end behind it. If scanRouteDump went on
  // after the failed chunk, that end would give 0 instead of -1.
  for (const auto& c : cases) {
    EXPECT_EQ(scanRouteDumpChunk(c.datagram, queryFor("10.0.0.5")), RouteDumpStep::failed) << c.why;
    EXPECT_EQ(scan({c.datagram, done()}), -1) << c.why;
  }
}

// One datagram of exactly `size` bytes: routes that do not match, a no-op message that
// fills the rest, and the end of the dump when asked for.
Bytes fullDatagram(std::size_t size, bool endsDump) {
  const auto route = routeMessage({.outputInterface = en0});
  const auto end = done();
  // For 32768 bytes without an end, 16 are reserved for the filler's header, 629 routes of 52
  // bytes take 32708, and the filler body gets the remaining 44. The size must be a multiple of 4,
  // or padding the filler would overshoot it.
  const std::size_t reserved = NLMSG_HDRLEN + (endsDump ? end.size() : 0);
  Bytes out;
  while (out.size() + route.size() + reserved <= size) out.insert(out.end(), route.begin(), route.end());
  const auto filler = message(NLMSG_NOOP, Bytes(size - out.size() - reserved, 0));
  out.insert(out.end(), filler.begin(), filler.end());
  if (endsDump) out.insert(out.end(), end.begin(), end.end());
  EXPECT_EQ(out.size(), size);
  return out;
}

// A dump of that many full datagrams, fed from one buffer each.
int scanDumpOf(std::size_t count) {
  const auto middle = fullDatagram(32768, false);
  const auto last = fullDatagram(32768, true);
  std::size_t given = 0;
  return scanRouteDump(
      [&](std::span<std::uint8_t> buffer) -> std::optional<std::size_t> {
        // Only the datagram numbered count carries the end. Receiving never fails here, so with
        // well-formed datagrams a -1 has to come from the size limit.
        const auto& datagram = ++given == count ? last : middle;
        std::memcpy(buffer.data(), datagram.data(), datagram.size());
        return datagram.size();
      },
      queryFor("10.0.0.5"));
}

TEST(RouteDump, ADumpOfSixteenMebibytesIsReadAndALargerOneFails) {
  // 512 * 32768 is 16777216 bytes, exactly the limit, which is still allowed; one datagram more
  // goes past it. If the limit changes, this stops the test before the counts below lose their
  // meaning.
  ASSERT_EQ(routeDumpLimit, 512u * 32768u);
  EXPECT_EQ(scanDumpOf(512), 0);
  EXPECT_EQ(scanDumpOf(513), -1);
}

}  // namespace
}  // namespace tovel::platform
