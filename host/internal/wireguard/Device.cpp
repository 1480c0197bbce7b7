#include "host/internal/wireguard/Device.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "host/internal/common/Channel.h"
#include "host/internal/common/Context.h"
#include "host/internal/common/MemorySoftLimit.h"
#include "host/internal/wireguard/Messages.h"
#include "host/internal/wireguard/ProtocolCore.h"
#include "host/internal/wireguard/TunOffload.h"
#include "host/internal/wireguard/Uapi.h"

namespace engine::wireguard {
namespace {

constexpr auto tickInterval = std::chrono::milliseconds(100);
constexpr std::size_t bufferSize = ProtocolCore::headroom + message::maxMessageSize + ProtocolCore::tailroom;

// Messages the core asks for outside the data path go straight to the bind.
class BindOutput final : public CoreOutput {
 public:
  explicit BindOutput(Bind& bind) : bind_(bind) {}
  bool send(const Endpoint& to, std::span<const std::uint8_t> message) override {
    // The core calls out with peer locks held: its token must not go meanwhile.
    common::PinnedScope pinned;
    std::span<const std::uint8_t> one[] = {message};
    return static_cast<bool>(bind_.send(one, to));
  }

 private:
  Bind& bind_;
};

struct Batch;

// Counts the sealed messages of a batch, group by group in their order, for their peers
// when the bind took them: a refused send is no sent byte.
class SentBytes {
 public:
  SentBytes(const ProtocolCore& core, const Batch& batch) : core_(core), batch_(batch) {}
  inline void pass(std::size_t messages, bool taken);

 private:
  const ProtocolCore& core_;
  const Batch& batch_;
  std::size_t next_ = 0;  // the batch entry after the last one passed
};

// Fixed buffers for one batch, so that the data path never allocates.
struct Batch {
  explicit Batch(std::size_t capacity)
      : storage(capacity),
        spans(capacity),
        sizes(capacity),
        endpoints(capacity),
        opened(capacity),
        checksumHolds(capacity),
        accepted(capacity),
        reserved(capacity),
        sealed(capacity) {
    for (std::size_t i = 0; i < capacity; ++i) {
      // Left uninitialised: only the pages packets reach are ever touched, and every
      // byte is written before it is read.
      storage[i].reset(new std::uint8_t[bufferSize]);
      spans[i] = std::span(storage[i].get(), bufferSize);
    }
    deliveries.reserve(capacity);
    deliveryChecksums.reserve(capacity);
    messages.reserve(capacity);
    groups.reserve(capacity);
  }
  std::span<std::uint8_t> datagram(std::size_t i) { return spans[i].first(std::min(sizes[i], spans[i].size())); }

  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  std::vector<std::span<std::uint8_t>> spans;
  std::vector<std::size_t> sizes;
  std::vector<Endpoint> endpoints;
  std::size_t count = 0;  // packets read into this batch
  Instant now;
  // Receiving: what was opened, then what goes to the TUN.
  std::vector<std::optional<Opened>> opened;
  std::vector<std::uint8_t> checksumHolds;  // for a TUN that joins TCP segments
  std::vector<std::span<std::uint8_t>> accepted;
  std::vector<std::span<std::uint8_t>> deliveries;
  std::vector<std::uint8_t> deliveryChecksums;
  // Sending: what was reserved in order, then sealed, then what goes out.
  std::vector<std::optional<Reserved>> reserved;
  std::vector<std::optional<std::span<const std::uint8_t>>> sealed;
  std::vector<std::span<const std::uint8_t>> messages;
  std::vector<std::pair<Endpoint, std::size_t>> groups;  // endpoint, first message

  std::atomic<bool> worked{false};  // by the thread that read it; then it may be finished
};

void SentBytes::pass(std::size_t messages, bool taken) {
  const Keypair* keypair = nullptr;
  std::size_t bytes = 0;
  for (; messages > 0 && next_ < batch_.count; ++next_) {
    const auto& sealed = batch_.sealed[next_];
    if (!sealed) continue;
    --messages;
    if (!taken) continue;
    const Keypair* owner = batch_.reserved[next_]->keypair.get();
    if (owner != keypair && bytes > 0) core_.countSent(*keypair, std::exchange(bytes, 0));
    keypair = owner;
    bytes += sealed->size();
  }
  if (bytes > 0) core_.countSent(*keypair, bytes);
}

// Runs one direction of the data path on a few threads that take turns at reading:
// the thread whose turn it is reads a batch and does what must follow the packets'
// order (`read`), then leaves the turn to the next thread and does the batch's
// cryptography itself (`work`) while the next one reads; the batches are finished one
// at a time in the order they were read (`finish`: what must follow the order again,
// and the system calls), by whichever thread completes the oldest one. A batch stays
// with the thread that read it until it is finished or queued behind an older one:
// handing it to another thread would cost that thread's wake-up and a trip of its
// packets between caches, more than the work itself takes on a full batch. No thread
// waits for a batch to be finished, and batches circulate: nothing is allocated per
// packet. Ends once `read` returns false, when that batch and every earlier one are
// finished. A batch is handled under one of the engine's work tokens: `read` takes it
// (`work.emplace()`) once it has what it waited for, and it is given back before the
// thread waits again.
class Pipeline {
 public:
  using Read = std::function<bool(Batch&, std::optional<common::WorkScope>& work)>;
  using Work = std::function<void(Batch&)>;
  using Finish = std::function<void(Batch&)>;
  static constexpr std::size_t depth = 4;

  // On the calling thread and `threads - 1` more, bound to `tokens`.
  static void run(std::size_t threads, const std::shared_ptr<common::WorkTokens>& tokens, std::size_t batchSize,
                  const Read& read, const Work& work, const Finish& finish) {
    Pipeline pipeline(work, finish);
    std::vector<std::unique_ptr<Batch>> batches;
    for (std::size_t i = 0; i < depth; ++i) {
      batches.push_back(std::make_unique<Batch>(batchSize));
      pipeline.empty_.trySend(batches.back().get());
    }
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < threads; ++i) {
      others.emplace_back([&] {
        common::WorkTokens::bindThread(tokens);
        pipeline.takeTurns(read);
      });
    }
    pipeline.takeTurns(read);
    for (auto& thread : others) thread.join();
    // Every batch back means every one finished; then no thread may still be inside.
    const auto context = common::Context::background();
    for (std::size_t i = 0; i < depth; ++i) pipeline.empty_.receive(context);
    for (int inside = pipeline.active_.load(); inside != 0; inside = pipeline.active_.load()) {
      pipeline.active_.wait(inside);
    }
  }

 private:
  Pipeline(const Work& work, const Finish& finish) : work_(work), finish_(finish), empty_(depth) {}

  void takeTurns(const Read& read) {
    const auto context = common::Context::background();
    for (;;) {
      // Waited for without a token: its holder may be waiting in the kernel.
      std::unique_lock turn(readTurn_);
      if (ended_) return;
      auto got = empty_.receive(context);
      if (got.result != common::ReceiveResult::received) {
        ended_ = true;
        return;
      }
      Batch* batch = *got.value;
      batch->count = 0;
      batch->worked.store(false, std::memory_order_relaxed);
      std::optional<common::WorkScope> working;
      const bool more = read(*batch, working);
      if (!working) working.emplace();
      {
        std::lock_guard lock(queueMutex_);
        ordered_.push_back(batch);
      }
      if (!more) ended_ = true;
      turn.unlock();
      work_(*batch);
      complete(*batch);
      if (!more) return;
    }
  }

  void complete(Batch& batch) {
    active_.fetch_add(1);
    batch.worked.store(true, std::memory_order_release);
    drain();
    if (active_.fetch_sub(1) == 1) active_.notify_all();
  }

  bool headReady() {
    std::lock_guard lock(queueMutex_);
    return !ordered_.empty() && ordered_.front()->worked.load(std::memory_order_acquire);
  }

  // Finishes the oldest batches while they are complete. One thread at a time; one
  // that finds another at it leaves, and the other looks again before it stops.
  void drain() {
    for (;;) {
      std::unique_lock finishing(finishing_, std::try_to_lock);
      if (!finishing) return;
      for (;;) {
        Batch* head = nullptr;
        {
          std::lock_guard lock(queueMutex_);
          if (ordered_.empty() || !ordered_.front()->worked.load(std::memory_order_acquire)) break;
          head = ordered_.front();
          ordered_.pop_front();
        }
        finish_(*head);
        empty_.trySend(head);
      }
      finishing.unlock();
      if (!headReady()) return;
    }
  }

  const Work& work_;
  const Finish& finish_;
  common::Channel<Batch*> empty_;
  std::mutex readTurn_;
  bool ended_ = false;  // under readTurn_: a read returned false
  std::mutex queueMutex_;
  std::deque<Batch*> ordered_;  // read, not yet finished, in read order
  std::mutex finishing_;
  std::atomic<int> active_{0};  // threads inside complete()
};

}  // namespace

struct Device::Impl final : UapiHost {
  Impl(std::shared_ptr<TunDevice> tunDevice, std::shared_ptr<Bind> packetBind, Logger log, DeviceOptions options)
      : tun(std::move(tunDevice)),
        bind(std::move(packetBind)),
        logger(std::move(log)),
        core(CoreOptions{options.underLoadHandshakesPerSecond}),
        output(*bind),
        tokens(options.tokens),
        memoryLimit(std::move(options.memoryLimit)),
        threadsPerDirection(std::max<std::size_t>(1, options.workers)) {}

  std::shared_ptr<TunDevice> tun;
  std::shared_ptr<Bind> bind;
  Logger logger;
  ProtocolCore core;
  BindOutput output;
  std::shared_ptr<common::WorkTokens> tokens;
  std::shared_ptr<common::MemorySoftLimit> memoryLimit;
  const std::size_t threadsPerDirection;

  std::mutex ipcMutex;    // one configuration set at a time; taken before stateMutex
  mutable std::mutex stateMutex;  // over everything below
  bool up = false;
  bool closed = false;
  std::uint16_t port = 0;
  std::uint32_t mark = 0;
  std::vector<std::thread> receivers;
  std::thread tunReader;
  std::thread timer;
  std::condition_variable timerWake;
  std::atomic<bool> stopping{false};

  // ---- UapiHost
  std::uint16_t listenPort() const override {
    std::lock_guard lock(stateMutex);
    return port;
  }
  std::uint32_t fwmark() const override {
    std::lock_guard lock(stateMutex);
    return mark;
  }
  Status setListenPort(std::uint16_t newPort) override {
    std::lock_guard lock(stateMutex);
    port = newPort;
    return up ? rebindLocked() : Status();
  }
  Status setFwmark(std::uint32_t newMark) override {
    std::lock_guard lock(stateMutex);
    mark = newMark;
    return up ? bind->setMark(mark) : Status();
  }
  Result<Endpoint> parseEndpoint(std::string_view text) override { return bind->parseEndpoint(text); }

  // ---- bind
  Status openBindLocked() {
    auto opened = bind->open(port);
    if (!opened) return opened.error();
    port = opened->port;
    if (mark != 0) {
      if (auto status = bind->setMark(mark); !status) {
        bind->close();
        return status;
      }
    }
    for (auto& receive : opened->receivers) {
      receivers.emplace_back([this, receive = std::move(receive)] {
        common::WorkTokens::bindThread(tokens);
        receiveLoop(receive);
      });
    }
    return {};
  }

  void closeBindLocked() {
    bind->close();
    for (auto& thread : receivers) thread.join();
    receivers.clear();
  }

  Status rebindLocked() {
    closeBindLocked();
    return openBindLocked();
  }

  // ---- threads
  // Datagrams are opened in parallel; the replay filter, the session bookkeeping and
  // handshakes then run in the order the datagrams arrived, and the packets reach the
  // TUN in that order too.
  void receiveLoop(const ReceiveFunc& receive) {
    int failures = 0;
    // Summed where they were opened, in parallel, while the bytes are still in cache:
    // the batches are written to the TUN one at a time.
    const bool sumSegments = tun->joinsTcpSegments();
    Pipeline::run(
        threadsPerDirection, tokens, std::max<std::size_t>(1, bind->batchSize()),
        [&](Batch& batch, std::optional<common::WorkScope>&) {
          auto received = receive(batch.spans, batch.sizes, batch.endpoints);
          if (!received) {
            if (received.error().code() == ErrorCode::closedConnection) return false;
            logger.error("receive failed: " + received.error().message());
            // A transport that keeps failing is given up on, as a closed one would be.
            if (++failures > 10) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * failures));
            return true;
          }
          failures = 0;
          batch.count = *received;
          batch.now = clockNow();
          return !stopping;
        },
        [&](Batch& batch) {
          for (std::size_t i = 0; i < batch.count; ++i) {
            batch.opened[i] = core.open(batch.now, batch.datagram(i));
            if (sumSegments) {
              batch.checksumHolds[i] = batch.opened[i] && offload::tcpChecksumValid(batch.opened[i]->plaintext);
            }
          }
        },
        [&](Batch& batch) {
          batch.deliveries.clear();
          batch.deliveryChecksums.clear();
          const auto transport = [&](std::size_t i) {
            return batch.opened[i] ||
                   message::classify(batch.datagram(i)) == static_cast<std::uint32_t>(MessageType::transport);
          };
          for (std::size_t i = 0; i < batch.count;) {
            if (!transport(i)) {
              core.receive(batch.now, batch.endpoints[i], batch.datagram(i), output);
              ++i;
              continue;
            }
            // Transport messages up to the next handshake message are accepted together.
            std::size_t end = i + 1;
            while (end < batch.count && transport(end)) ++end;
            const std::size_t run = end - i;
            core.acceptBatch(batch.now, std::span(batch.endpoints).subspan(i, run),
                             std::span(batch.opened).subspan(i, run), std::span(batch.accepted).subspan(i, run),
                             output);
            for (std::size_t k = i; k < end; ++k) {
              batch.opened[k].reset();
              // The packet lies right behind the transport header, which becomes headroom.
              if (!batch.accepted[k].empty()) {
                batch.deliveries.push_back(batch.spans[k].first(message::transportHeaderSize + batch.accepted[k].size()));
                // The packet as delivered is the plaintext cut to its IP length, which
                // is all that the sum covered.
                if (sumSegments) batch.deliveryChecksums.push_back(batch.checksumHolds[k]);
              }
            }
            i = end;
          }
          if (batch.deliveries.empty()) return;
          auto written = tun->write(batch.deliveries, message::transportHeaderSize, batch.deliveryChecksums);
          if (!written && written.error().code() != ErrorCode::closedConnection) {
            logger.error("TUN write failed: " + written.error().message());
          }
        });
  }

  // Nonces are taken in the order the TUN gave the packets, they are sealed in parallel, and
  // they leave in that order, grouped by endpoint for the bind.
  void tunLoop() {
    Pipeline::run(
        threadsPerDirection, tokens, std::max<std::size_t>(1, tun->batchSize()),
        [&](Batch& batch, std::optional<common::WorkScope>& working) {
          auto count = tun->read(batch.spans, batch.sizes, ProtocolCore::headroom);
          if (!count) {
            if (count.error().code() == ErrorCode::closedConnection) return false;
            logger.error("TUN read failed: " + count.error().message());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return !stopping;
          }
          working.emplace();
          batch.count = *count;
          batch.now = clockNow();
          core.reserveBatch(batch.now, std::span(batch.spans).first(batch.count),
                            std::span(batch.sizes).first(batch.count), batch.reserved, output);
          return !stopping;
        },
        [&](Batch& batch) {
          for (std::size_t i = 0; i < batch.count; ++i) {
            batch.sealed[i] = batch.reserved[i] ? ProtocolCore::sealReserved(*batch.reserved[i]) : std::nullopt;
          }
        },
        [&](Batch& batch) {
          batch.messages.clear();
          batch.groups.clear();
          for (std::size_t i = 0; i < batch.count; ++i) {
            if (!batch.sealed[i]) continue;
            const Endpoint& endpoint = batch.reserved[i]->endpoint;
            if (batch.groups.empty() || !(batch.groups.back().first == endpoint)) {
              batch.groups.emplace_back(endpoint, batch.messages.size());
            }
            batch.messages.push_back(*batch.sealed[i]);
          }
          SentBytes counter(core, batch);
          for (std::size_t g = 0; g < batch.groups.size(); ++g) {
            std::size_t first = batch.groups[g].second;
            std::size_t last = g + 1 < batch.groups.size() ? batch.groups[g + 1].second : batch.messages.size();
            auto group = std::span(batch.messages).subspan(first, last - first);
            const auto status = bind->send(group, batch.groups[g].first);
            if (!status && logger.errorEnabled()) logger.error("send failed: " + status.error().message());
            counter.pass(group.size(), static_cast<bool>(status));
          }
          for (std::size_t i = 0; i < batch.count; ++i) batch.reserved[i].reset();
        });
  }

  void timerLoop() {
    std::unique_lock lock(stateMutex);
    while (!closed) {
      timerWake.wait_for(lock, tickInterval);
      if (closed) return;
      lock.unlock();
      {
        common::WorkScope working;
        core.tick(clockNow(), output);
      }
      // The allocator's walk is the process's, not engine work: the data path keeps
      // both tokens meanwhile.
      if (memoryLimit) memoryLimit->enforce();
      lock.lock();
    }
  }

  void updateMtu() {
    auto mtu = tun->mtu();
    if (mtu) core.setMtu(*mtu);
  }
};

Device::Device(std::shared_ptr<TunDevice> tun, std::shared_ptr<Bind> bind, Logger logger, DeviceOptions options)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(logger), options)) {
  Impl* impl = impl_.get();
  impl->updateMtu();
  impl->tun->setEventHandler([impl](TunEvent event) {
    if (event == TunEvent::mtuUpdate || event == TunEvent::up) impl->updateMtu();
  });
  impl->tunReader = std::thread([impl] {
    common::WorkTokens::bindThread(impl->tokens);
    impl->tunLoop();
  });
  impl->timer = std::thread([impl] {
    common::WorkTokens::bindThread(impl->tokens);
    impl->timerLoop();
  });
}

Device::~Device() { close(); }

Status Device::ipcSet(std::string_view text) {
  std::lock_guard ipc(impl_->ipcMutex);
  if (isClosed()) return Error::closedConnection();
  return uapiSet(impl_->core, *impl_, text, clockNow(), impl_->output);
}

Result<std::string> Device::ipcGet() const {
  std::lock_guard ipc(impl_->ipcMutex);
  return uapiGet(impl_->core, *impl_);
}

Status Device::up() {
  std::lock_guard ipc(impl_->ipcMutex);
  std::lock_guard lock(impl_->stateMutex);
  if (impl_->closed) return Error::closedConnection();
  if (impl_->up) return {};
  impl_->updateMtu();
  if (auto status = impl_->openBindLocked(); !status) return status;
  impl_->up = true;
  impl_->core.setUp(true, clockNow(), impl_->output);
  return {};
}

Status Device::down() {
  std::lock_guard ipc(impl_->ipcMutex);
  std::lock_guard lock(impl_->stateMutex);
  if (!impl_->up) return {};
  impl_->up = false;
  impl_->core.setUp(false, clockNow(), impl_->output);
  impl_->closeBindLocked();
  return {};
}

void Device::close() {
  std::lock_guard ipc(impl_->ipcMutex);
  {
    std::lock_guard lock(impl_->stateMutex);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  impl_->timerWake.notify_all();
  // The TUN goes first, while keys and bind still work: what it hands over as it closes
  // (the resets of a user-space stack's connections) still reaches the peer, which
  // would otherwise keep those connections open. Its reader ends once it is drained.
  impl_->tun->close();
  if (impl_->tunReader.joinable()) impl_->tunReader.join();
  {
    std::lock_guard lock(impl_->stateMutex);
    impl_->stopping = true;
    impl_->up = false;
    impl_->core.setUp(false, clockNow(), impl_->output);
    impl_->closeBindLocked();
  }
  if (impl_->timer.joinable()) impl_->timer.join();
  impl_->core.removeAllPeers();
}

bool Device::isClosed() const {
  std::lock_guard lock(impl_->stateMutex);
  return impl_->closed;
}

Status Device::bindUpdate() {
  std::lock_guard ipc(impl_->ipcMutex);
  std::lock_guard lock(impl_->stateMutex);
  if (impl_->closed) return Error::closedConnection();
  if (!impl_->up) return {};
  return impl_->rebindLocked();
}

void Device::sendKeepalivesToPeersWithCurrentKeypair() {
  impl_->core.sendKeepalivesToPeersWithCurrentKeypair(clockNow(), impl_->output);
}

void Device::forgetEndpointSources() { impl_->core.forgetEndpointSources(); }

std::vector<PeerStatistics> Device::statistics() const {
  std::vector<PeerStatistics> out;
  for (const auto& peer : impl_->core.peers()) {
    PeerStatistics stats;
    stats.publicKey = peer->publicKey;
    stats.rxBytes = peer->rxBytes.load();
    stats.txBytes = peer->txBytes.load();
    std::lock_guard lock(peer->mutex);
    stats.endpoint = peer->endpoint;
    if (peer->lastHandshakeWall) {
      stats.lastHandshake = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(*peer->lastHandshakeWall));
    }
    out.push_back(std::move(stats));
  }
  return out;
}

}  // namespace engine::wireguard
