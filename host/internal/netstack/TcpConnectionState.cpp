/*
 * Connects lwIP's callbacks with the threads that block on a connection. Callbacks record
 * progress, received bytes or an error under mutex_ and notify changed_; waiting calls wake, look
 * at that state and go on. Work on the pcb happens under the core lock. A thread holding mutex_
 * must not ask for the core lock, because others take the two in the opposite order and both would
 * wait forever.
 */
#include "host/internal/netstack/TcpConnectionState.h"

#include <algorithm>

#include "host/internal/netstack/Lwip.h"
#include "host/internal/netstack/LwipCore.h"
#include "host/internal/netstack/NetError.h"

namespace engine::netstack {

// Only starts the handshake; its outcome reaches waitConnected through onConnected or onError.
common::Status TcpConnectionState::connect(struct netif* interface, const ip_addr_t& local, const ip_addr_t& remote,
                                           std::uint16_t port) {
  struct tcp_pcb* pcb = tcp_new_ip_type(IP_GET_TYPE(&local));
  if (pcb == nullptr) return errors::networkUnreachable;
  // Port 0 lets lwIP pick a free local port.
  if (tcp_bind(pcb, &local, 0) != ERR_OK) {
    tcp_abort(pcb);
    return errors::networkUnreachable;
  }
  // Another stack may hold the same address; only this interface may carry it.
  tcp_bind_netif(pcb, interface);
  // Requests and replies are small messages; none should wait for an ACK to go out.
  tcp_nagle_disable(pcb);
  // Set before tcp_connect, so the handshake cannot finish or fail without being recorded.
  tcp_arg(pcb, this);
  tcp_recv(pcb, onReceive);
  tcp_sent(pcb, onSent);
  tcp_err(pcb, onError);
  if (tcp_connect(pcb, &remote, port, onConnected) != ERR_OK) {
    // tcp_abort calls the error callback, so it is unhooked first; this failure is reported by the
    // return value alone.
    tcp_arg(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_abort(pcb);
    return errors::networkUnreachable;
  }
  pcb_ = pcb;
  return {};
}

common::Status TcpConnectionState::waitConnected(const common::Context& context) {
  std::unique_lock lock(mutex_);
  if (!context.waitFor(changed_, lock, [&] { return connected_ || error_.has_value(); })) {
    return context.err().value_or(common::errors::cancelled);
  }
  // Checked before the error: a connection that was established and then failed still counts as
  // connected here, and the next read or write reports the failure.
  if (connected_) return {};
  return *error_;
}

common::Result<std::size_t> TcpConnectionState::read(const common::Context& context, std::span<std::uint8_t> buffer) {
  // Zero here says nothing about the end of the stream; the call returns without waiting.
  if (buffer.empty()) return std::size_t{0};
  std::size_t taken = 0;
  {
    std::unique_lock lock(mutex_);
    const auto readable = [&] { return receivedOffset_ < received_.size() || peerFinished_ || error_.has_value(); };
    if (!context.waitFor(changed_, lock, readable)) return context.err().value_or(common::errors::cancelled);
    if (receivedOffset_ == received_.size()) {
      // Data that arrived before a failure has been read; then the failure counts.
      if (error_) return *error_;
      return std::size_t{0};
    }
    taken = std::min(buffer.size(), received_.size() - receivedOffset_);
    auto from = received_.begin() + static_cast<std::ptrdiff_t>(receivedOffset_);
    std::copy(from, from + static_cast<std::ptrdiff_t>(taken), buffer.begin());
    receivedOffset_ += taken;
    if (receivedOffset_ == received_.size()) {
      received_.clear();
      receivedOffset_ = 0;
    }
  }
  // Opens the window again only for what the reader has taken.
  CoreLock core;
  if (pcb_ != nullptr) {
    // tcp_recved takes a 16-bit length, so 100000 bytes are reported as 65535 and then 34465.
    for (std::size_t left = taken; left > 0;) {
      const auto step = static_cast<u16_t>(std::min<std::size_t>(left, 0xffff));
      tcp_recved(pcb_, step);
      left -= step;
    }
  }
  return taken;
}

// Queues as much as lwIP has room for, then waits for an acknowledgement before trying again. On
// an error or an ended context, part of the data may already be queued or sent.
common::Status TcpConnectionState::write(const common::Context& context, std::span<const std::uint8_t> data) {
  std::size_t written = 0;
  while (written < data.size()) {
    std::uint64_t seen = 0;
    {
      CoreLock core;
      if (pcb_ == nullptr) {
        std::lock_guard lock(mutex_);
        return error_.value_or(errors::closedConnection);
      }
      const std::size_t room = tcp_sndbuf(pcb_);
      if (room > 0 && tcp_sndqueuelen(pcb_) < TCP_SND_QUEUELEN) {
        const auto step = static_cast<u16_t>(std::min({room, data.size() - written, std::size_t{0xffff}}));
        // With the copy flag lwIP keeps its own copy, so the caller's buffer is free once write
        // returns. If lwIP takes nothing, written stays put and the same bytes are tried again.
        if (tcp_write(pcb_, data.data() + written, step, TCP_WRITE_FLAG_COPY) == ERR_OK) written += step;
      }
      tcp_output(pcb_);
      if (written == data.size()) break;
      std::lock_guard lock(mutex_);
      // Noted while the core lock still keeps callbacks out. An acknowledgement that arrives
      // between releasing the lock and waiting changes the count, so the wait ends at once instead
      // of missing it.
      seen = sentEvents_;
    }
    std::unique_lock lock(mutex_);
    if (!context.waitFor(changed_, lock, [&] { return sentEvents_ != seen || error_.has_value(); })) {
      return context.err().value_or(common::errors::cancelled);
    }
    if (error_) return *error_;
  }
  return {};
}

void TcpConnectionState::shutdownWrite() {
  if (pcb_ != nullptr) tcp_shutdown(pcb_, 0, 1);
}

// Unhooks the callbacks before closing, because lwIP may keep the pcb for a while after tcp_close
// and must not reach this object through it. If tcp_close cannot finish, the pcb is aborted.
void TcpConnectionState::detach(bool reset, common::Error reason) {
  if (pcb_ != nullptr) {
    struct tcp_pcb* pcb = pcb_;
    pcb_ = nullptr;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    if (reset || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  }
  fail(reason);
}

void TcpConnectionState::fail(common::Error error) {
  std::lock_guard lock(mutex_);
  // The first error wins, so closing after a reset still leaves connectionReset for later calls.
  if (!error_) error_ = error;
  changed_.notify_all();
}

err_t TcpConnectionState::onConnected(void* arg, struct tcp_pcb*, err_t) {
  auto* self = static_cast<TcpConnectionState*>(arg);
  if (self == nullptr) return ERR_OK;
  std::lock_guard lock(self->mutex_);
  self->connected_ = true;
  self->changed_.notify_all();
  return ERR_OK;
}

err_t TcpConnectionState::onReceive(void* arg, struct tcp_pcb* pcb, struct pbuf* packet, err_t) {
  auto* self = static_cast<TcpConnectionState*>(arg);
  if (self == nullptr) {
    if (packet != nullptr) {
      tcp_recved(pcb, packet->tot_len);
      pbuf_free(packet);
    }
    return ERR_OK;
  }
  std::lock_guard lock(self->mutex_);
  // lwIP passes a null packet when the peer has sent its FIN.
  if (packet == nullptr) {
    self->peerFinished_ = true;
  } else {
    // A short segment usually ends a message whose sender waits (Nagle) for our ACK;
    // lwIP would delay it until its next 250 ms tick.
    if (packet->tot_len < tcp_mss(pcb)) tcp_set_flags(pcb, TF_ACK_NOW);
    // Appends after any unread bytes. The window is not reopened here but in read, so a slow
    // reader holds the sender back.
    const std::size_t start = self->received_.size();
    self->received_.resize(start + packet->tot_len);
    pbuf_copy_partial(packet, self->received_.data() + start, packet->tot_len, 0);
    pbuf_free(packet);
  }
  self->changed_.notify_all();
  return ERR_OK;
}

err_t TcpConnectionState::onSent(void* arg, struct tcp_pcb*, u16_t) {
  auto* self = static_cast<TcpConnectionState*>(arg);
  if (self == nullptr) return ERR_OK;
  std::lock_guard lock(self->mutex_);
  // A count, not a flag, lets write tell a new acknowledgement from one it has already seen.
  ++self->sentEvents_;
  self->changed_.notify_all();
  return ERR_OK;
}

// lwIP has already freed the pcb when it reports an error.
void TcpConnectionState::onError(void* arg, err_t err) {
  auto* self = static_cast<TcpConnectionState*>(arg);
  if (self == nullptr) return;
  self->pcb_ = nullptr;
  // Copied out so that the lock is released before fail takes the same non-recursive mutex. It
  // decides whether a reset means a refused dial or a broken connection.
  bool connected;
  {
    std::lock_guard lock(self->mutex_);
    connected = self->connected_;
  }
  switch (err) {
    case ERR_RST:
      self->fail(connected ? errors::connectionReset : errors::connectionRefused);
      break;
    case ERR_ABRT:
      self->fail(errors::connectionTimedOut);
      break;
    case ERR_CLSD:
      self->fail(errors::closedConnection);
      break;
    default:
      self->fail(errors::connectionReset);
      break;
  }
}

}  // namespace engine::netstack
