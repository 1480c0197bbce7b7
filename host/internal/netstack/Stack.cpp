/*
 * Runs a TCP stack on an lwIP interface that has packet queues in place of a device. writePacket
 * hands IP packets to lwIP, whose output comes back through the hooks into a queue that
 * readPackets empties; dial opens connections bound to the interface. The core lock guards lwIP
 * and connections_, outboundMutex_ guards the queue. emit takes the mutex with the core lock held,
 * so code holding the mutex must not take the core lock.
 */
#include "host/internal/netstack/Stack.h"

#include <algorithm>
#include <cstring>

#include "host/internal/netstack/Lwip.h"
#include "host/internal/netstack/LwipCore.h"
#include "host/internal/netstack/TcpConnection.h"
#include "host/internal/netstack/TcpConnectionState.h"

extern "C" {
#include <lwip/priv/tcp_priv.h>
}

namespace engine::netstack {

// lwIP takes plain function pointers, so these are static and find their Stack through
// interface->state, which attach fills. The output hooks report ERR_OK even when emit drops the
// packet; TCP recovers by retransmission.
struct StackHooks {
  static err_t init(struct netif* interface) {
    interface->name[0] = 'u';
    interface->name[1] = 's';
    interface->mtu = Stack::mtu;
    interface->mtu6 = Stack::mtu;
    interface->output = outputIPv4;
    interface->output_ip6 = outputIPv6;
    interface->flags = 0;
    return ERR_OK;
  }

  static err_t outputIPv4(struct netif* interface, struct pbuf* packet, const ip4_addr_t*) {
    static_cast<Stack*>(interface->state)->emit(packet);
    return ERR_OK;
  }

  static err_t outputIPv6(struct netif* interface, struct pbuf* packet, const ip6_addr_t*) {
    static_cast<Stack*>(interface->state)->emit(packet);
    return ERR_OK;
  }
};

namespace {

ip_addr_t toLwip(const common::IPAddress& address) {
  ip_addr_t out;
  // Clears the bytes that an IPv4 address leaves unused. The copies below need no byte swapping,
  // since both sides hold network order.
  std::memset(&out, 0, sizeof out);
  if (address.family() == common::IPAddress::Family::v4) {
    std::memcpy(&ip_2_ip4(&out)->addr, address.bytes().data(), 4);
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
  } else {
    std::memcpy(ip_2_ip6(&out)->addr, address.bytes().data(), 16);
    ip6_addr_clear_zone(ip_2_ip6(&out));
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
  }
  return out;
}

// Aborts the first pcb of `list` bound to the interface; false when there is none.
bool abortFirstBound(struct tcp_pcb* list, u8_t index) {
  for (struct tcp_pcb* pcb = list; pcb != nullptr; pcb = pcb->next) {
    if (pcb->netif_idx == index) {
      // Aborting unlinks and frees the pcb, so the walk cannot go on from it; callers start again
      // at the head of the list.
      tcp_abort(pcb);
      return true;
    }
  }
  return false;
}

}  // namespace

std::shared_ptr<Stack> Stack::create(const common::IPAddress& address) {
  std::shared_ptr<Stack> stack(new Stack(address));
  // After a failed attach the destructor still calls close, which skips the interface because
  // attached_ is false.
  if (!stack->attach()) return nullptr;
  return stack;
}

Stack::Stack(const common::IPAddress& address) : address_(address), netif_(std::make_unique<struct netif>()) {}

Stack::~Stack() { close(); }

bool Stack::attach() {
  CoreLock core;
  std::memset(netif_.get(), 0, sizeof(struct netif));
  if (netif_add_noaddr(netif_.get(), this, StackHooks::init, ip_input) == nullptr) return false;
  ip_addr_t own = toLwip(address_);
  if (address_.family() == common::IPAddress::Family::v4) {
    ip4_addr_t mask;
    // A /32 mask: the interface covers its own address and no neighbours.
    ip4_addr_set_u32(&mask, PP_HTONL(0xffffffffUL));
    netif_set_addr(netif_.get(), ip_2_ip4(&own), &mask, IP4_ADDR_ANY4);
  } else {
    s8_t slot = -1;
    if (netif_add_ip6_address(netif_.get(), ip_2_ip6(&own), &slot) != ERR_OK) {
      // attached_ is not set yet, so close would not remove the interface; it has to happen here.
      netif_remove(netif_.get());
      return false;
    }
    // The address is ours alone inside the tunnel: no duplicate detection.
    netif_ip6_addr_set_state(netif_.get(), slot, IP6_ADDR_PREFERRED);
  }
  netif_set_link_up(netif_.get());
  netif_set_up(netif_.get());
  // Nobody answers router solicitations inside a tunnel.
  netif_->rs_count = 0;
  attached_ = true;
  return true;
}

void Stack::close() {
  {
    CoreLock core;
    // Makes a second call, such as the destructor's after an explicit close, do nothing. The flag
    // changes under the core lock, under which dial and writePacket test it, so no connection can
    // be added once the loop below has run.
    if (closed_.exchange(true)) return;
    for (TcpConnectionState* connection : connections_) connection->detach(true, errors::closedConnection);
    if (attached_) {
      // Resets leave through emit, so this has to come while the interface exists and before
      // outboundClosed_ is set.
      abortBoundConnections();
      // lwIP resets every connection of an address that leaves an interface, whatever
      // interface the connection is bound to; another stack may hold the same address.
      ip_addr_set_zero_ip4(&netif_->ip_addr);
      for (auto& state : netif_->ip6_addr_state) state = IP6_ADDR_INVALID;
      netif_remove(netif_.get());
      attached_ = false;
    }
  }
  std::lock_guard lock(outboundMutex_);
  // What is queued (the resets above among it) still goes out to a reader.
  outboundClosed_ = true;
  outboundReady_.notify_all();
}

bool Stack::isClosed() const { return closed_.load(); }

// Connections their users closed linger in lwIP (FIN, TIME-WAIT); they must not
// outlive the interface, whose index a later stack may take over.
void Stack::abortBoundConnections() {
  const u8_t index = netif_get_index(netif_.get());
  while (abortFirstBound(tcp_active_pcbs, index)) {
  }
  while (abortFirstBound(tcp_tw_pcbs, index)) {
  }
}

void Stack::emit(struct pbuf* packet) {
  // A pbuf may be a chain, so the copy flattens tot_len bytes into one block. lwIP keeps its own
  // packet.
  halcyra::Bytes bytes(packet->tot_len);
  pbuf_copy_partial(packet, bytes.data(), packet->tot_len, 0);
  std::lock_guard lock(outboundMutex_);
  // A full queue drops the new packet. Waiting for a reader here would hold up lwIP, which calls
  // this under its core lock.
  if (outboundClosed_ || outbound_.size() >= outboundQueueLimit) return;
  outbound_.push_back(std::move(bytes));
  outboundReady_.notify_one();
}

common::Result<std::size_t> Stack::readPackets(std::span<const std::span<std::uint8_t>> packets,
                                               std::span<std::size_t> sizes, std::size_t offset) {
  std::unique_lock lock(outboundMutex_);
  outboundReady_.wait(lock, [&] { return outboundClosed_ || !outbound_.empty(); });
  // Reached with an empty queue only after close, so packets left over from before it are
  // delivered first.
  if (outbound_.empty()) return errors::closedConnection;
  std::size_t count = 0;
  const std::size_t slots = std::min(packets.size(), sizes.size());
  while (count < slots && !outbound_.empty()) {
    halcyra::Bytes packet = std::move(outbound_.front());
    outbound_.pop_front();
    auto buffer = packets[count];
    // A packet too large for its buffer is dropped and the slot is tried with the next one: with a
    // 1500-byte buffer and offset 16, 1490 bytes do not fit in 1484. The result can therefore be
    // 0. Testing the offset first keeps the unsigned subtraction from wrapping.
    if (buffer.size() < offset || buffer.size() - offset < packet.size()) continue;
    std::copy(packet.begin(), packet.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    sizes[count] = packet.size();
    ++count;
  }
  return count;
}

bool Stack::acceptsInbound(halcyra::ByteSpan packet) const {
  // lwIP lengths are 16 bits wide, and writePacket casts the size to that.
  if (packet.empty() || packet.size() > 0xffff) return false;
  // The version is the upper half of the first byte, so 0x45 gives 4.
  const int version = packet[0] >> 4;
  if (address_.family() == common::IPAddress::Family::v4) {
    if (version != 4 || packet.size() < 20) return false;
    // The destination starts at byte 16 of an IPv4 header and, below, at byte 24 of an IPv6 one;
    // the minimum sizes checked before keep these reads within the packet.
    return std::equal(address_.bytes().begin(), address_.bytes().end(), packet.begin() + 16);
  }
  if (version != 6 || packet.size() < 40) return false;
  return std::equal(address_.bytes().begin(), address_.bytes().end(), packet.begin() + 24);
}

bool Stack::writePacket(halcyra::ByteSpan packet) {
  // The result says whether the stack is still open, not whether the packet was taken: one for
  // another address is dropped and still gives true.
  if (!acceptsInbound(packet)) return !isClosed();
  CoreLock core;
  if (closed_) return false;
  struct pbuf* buffer = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (buffer == nullptr) return true;  // dropped, as a busy link would
  pbuf_take(buffer, packet.data(), static_cast<u16_t>(packet.size()));
  // On ERR_OK lwIP owns the buffer; on an error it is still ours to free.
  if (netif_->input(buffer, netif_.get()) != ERR_OK) pbuf_free(buffer);
  return true;
}

common::Result<std::unique_ptr<TcpConnection>> Stack::dial(const common::Context& context, const common::IPAddress& target,
                                                             std::uint16_t port) {
  auto state = std::make_shared<TcpConnectionState>();
  {
    CoreLock core;
    if (closed_) return errors::closedConnection;
    if (target.family() != address_.family()) return errors::networkUnreachable;
    const ip_addr_t local = toLwip(address_);
    const ip_addr_t remote = toLwip(target);
    if (auto started = state->connect(netif_.get(), local, remote, port); !started) return started.error();
    // Done under the same lock as the closed_ test, so a concurrent close either finds this
    // connection or makes the dial fail.
    connections_.insert(state.get());
  }
  // The wait runs without the core lock, which lwIP needs to process the handshake. The connection
  // object exists before it, so a failed wait destroys that object on return; its shared pointer
  // keeps the stack alive meanwhile.
  auto connection = std::make_unique<TcpConnection>(shared_from_this(), state);
  if (auto connected = state->waitConnected(context); !connected) return connected.error();
  return connection;
}

}  // namespace engine::netstack
