// Handshakes per second and data-path sealing per core, next to OpenSSL's own
// ChaCha20-Poly1305 on the same packet size.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "common/OpenSSLHandles.h"
#include "host/internal/common/WorkTokens.h"
#include "host/internal/wireguard/Messages.h"
#include "host/internal/wireguard/TunOffload.h"
#include "host/internal/wireguard/testing/CoreHarness.h"

namespace engine::wireguard {
namespace {

using namespace testing;

// Two configured cores; the clock moves on by more than the rekey timeout per
// handshake so that the responder's flood guard holds none back.
struct Pair {
  Pair() : a("192.0.2.1:1"), b("192.0.2.2:1") {
    a.set("private_key=" + a.privateHex() + "\npublic_key=" + b.publicHex() +
              "\nendpoint=192.0.2.2:1\nallowed_ip=10.0.0.2/32\n",
          at(0));
    b.set("private_key=" + b.privateHex() + "\npublic_key=" + a.publicHex() + "\nallowed_ip=10.0.0.1/32\n", at(0));
    a.core.setUp(true, at(0), a.out);
    b.core.setUp(true, at(0), b.out);
  }
  Bytes initiation(double when) { return freshInitiation(a, b.publicKey, at(when), packet); }
  // A session from a to b, with nothing left waiting on a.
  void establish() {
    deliver(b, at(1), a.endpoint, initiation(1));
    deliver(a, at(1), b.endpoint, b.out.take().at(0).second);
    a.out.take();
    a.core.findPeer(b.publicKey)->staged.clear();
  }
  CoreNode a;
  CoreNode b;
  Bytes packet = ipv4Packet("10.0.0.1", "10.0.0.2", "x");
};

void BM_HandshakeCreateInitiation(benchmark::State& state) {
  Pair pair;
  double t = 1;
  for (auto _ : state) {
    auto message = pair.initiation(t += 6);
    if (message.size() != message::initiationSize) state.SkipWithError("no initiation");
    benchmark::DoNotOptimize(message);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeCreateInitiation);

void BM_HandshakeComplete(benchmark::State& state) {
  Pair pair;
  double t = 1;
  for (auto _ : state) {
    t += 6;
    auto initiation = pair.initiation(t);
    deliver(pair.b, at(t), pair.a.endpoint, initiation);
    auto response = pair.b.out.take();
    if (response.size() != 1) {
      state.SkipWithError("no response");
      break;
    }
    deliver(pair.a, at(t), pair.b.endpoint, response[0].second);
    pair.a.out.take();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("initiation created and consumed, response created and consumed");
}
BENCHMARK(BM_HandshakeComplete);

void BM_HandshakeConsumeInitiation(benchmark::State& state) {
  Pair pair;
  double t = 1;
  for (auto _ : state) {
    state.PauseTiming();
    t += 6;
    auto initiation = pair.initiation(t);
    state.ResumeTiming();
    deliver(pair.b, at(t), pair.a.endpoint, initiation);
    benchmark::DoNotOptimize(pair.b.out.sent);
    pair.b.out.sent.clear();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("consume initiation, create response");
}
BENCHMARK(BM_HandshakeConsumeInitiation);

// The data path with a live session: seal one packet of the given size in place.
void BM_SealTransport(benchmark::State& state) {
  Pair pair;
  pair.establish();
  auto size = static_cast<std::size_t>(state.range(0));
  Bytes packet = ipv4Packet("10.0.0.1", "10.0.0.2", std::string(size - 28, 'p'));
  Bytes buffer(ProtocolCore::headroom + size + ProtocolCore::tailroom);
  for (auto _ : state) {
    std::memcpy(buffer.data() + ProtocolCore::headroom, packet.data(), size);
    auto sealed = pair.a.core.seal(at(2), buffer, size, pair.a.out);
    benchmark::DoNotOptimize(sealed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SealTransport)->Arg(64)->Arg(1420);

// A live session and a batch of 1420-byte packets for it, for the steps that take a
// batch (range 0: the batch's size) together or one packet at a time (range 1: 0).
struct PacketBatch {
  static constexpr std::size_t size = 1420;
  explicit PacketBatch(const benchmark::State& state)
      : count(static_cast<std::size_t>(state.range(0))),
        together(state.range(1) != 0),
        buffers(count, Bytes(ProtocolCore::headroom + size + ProtocolCore::tailroom)) {
    pair.establish();
    for (auto& buffer : buffers) spans.emplace_back(buffer);
  }
  // Packet i afresh in its buffer, as the TUN side reads it.
  void refill(std::size_t i) { std::memcpy(buffers[i].data() + ProtocolCore::headroom, packet.data(), size); }

  Pair pair;
  const std::size_t count;
  const bool together;
  Bytes packet = ipv4Packet("10.0.0.1", "10.0.0.2", std::string(size - 28, 'p'));
  std::vector<Bytes> buffers;
  std::vector<std::span<std::uint8_t>> spans;
};

// Taking nonces and writing headers for packets to one peer, as the TUN side does
// before sealing.
void BM_ReserveTransport(benchmark::State& state) {
  PacketBatch batch(state);
  auto& core = batch.pair.a.core;
  for (std::size_t i = 0; i < batch.count; ++i) batch.refill(i);
  std::vector<std::size_t> lengths(batch.count, PacketBatch::size);
  std::vector<std::optional<Reserved>> reserved(batch.count);
  for (auto _ : state) {
    if (batch.together) {
      core.reserveBatch(at(2), batch.spans, lengths, reserved, batch.pair.a.out);
    } else {
      for (std::size_t i = 0; i < batch.count; ++i) {
        reserved[i] = core.reserve(at(2), batch.spans[i], PacketBatch::size, batch.pair.a.out);
      }
    }
    benchmark::DoNotOptimize(reserved);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.count));
}
BENCHMARK(BM_ReserveTransport)->ArgNames({"packets", "together"})->Args({64, 0})->Args({64, 1});

// The replay filter and session bookkeeping of opened packets from one peer, as the
// receiving side does before the TUN write.
void BM_AcceptTransport(benchmark::State& state) {
  PacketBatch batch(state);
  auto& a = batch.pair.a;
  auto& b = batch.pair.b;
  std::vector<Endpoint> from(batch.count, a.endpoint);
  std::vector<std::optional<Opened>> opened(batch.count);
  std::vector<std::span<std::uint8_t>> accepted(batch.count);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < batch.count; ++i) {
      batch.refill(i);
      auto sealed = a.core.seal(at(2), batch.spans[i], PacketBatch::size, a.out);
      opened[i] = b.core.open(at(2), batch.spans[i].first(sealed->message.size()));
    }
    state.ResumeTiming();
    if (batch.together) {
      b.core.acceptBatch(at(2), from, opened, accepted, b.out);
    } else {
      for (std::size_t i = 0; i < batch.count; ++i) accepted[i] = b.core.accept(at(2), from[i], *opened[i], b.out);
    }
    if (accepted.back().size() != PacketBatch::size) state.SkipWithError("not accepted");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch.count));
}
BENCHMARK(BM_AcceptTransport)->ArgNames({"packets", "together"})->Args({64, 0})->Args({64, 1});

// Seal on one core and open on the other, as a one-way stream does.
void BM_SealAndReceiveTransport(benchmark::State& state) {
  Pair pair;
  deliver(pair.b, at(1), pair.a.endpoint, pair.initiation(1));
  deliver(pair.a, at(1), pair.b.endpoint, pair.b.out.take().at(0).second);
  auto first = pair.a.out.take();
  deliver(pair.b, at(1), pair.a.endpoint, first.at(0).second);
  auto size = static_cast<std::size_t>(state.range(0));
  Bytes packet = ipv4Packet("10.0.0.1", "10.0.0.2", std::string(size - 28, 'p'));
  Bytes buffer(ProtocolCore::headroom + size + ProtocolCore::tailroom);
  for (auto _ : state) {
    std::memcpy(buffer.data() + ProtocolCore::headroom, packet.data(), size);
    auto sealed = pair.a.core.seal(at(2), buffer, size, pair.a.out);
    auto delivered = pair.b.core.receive(at(2), pair.a.endpoint,
                                         std::span(buffer.data(), sealed->message.size()), pair.b.out);
    if (delivered.size() != size) state.SkipWithError("not delivered");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_SealAndReceiveTransport)->Arg(1420);

// OpenSSL's ChaCha20-Poly1305 alone, keyed per packet as any user of EVP would.
void BM_OpenSslChaChaPoly(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> key(32, 7), nonce(12, 0), data(size + 16, 1);
  halcyra::EvpCipherCtx context(EVP_CIPHER_CTX_new());
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_EncryptInit_ex2(context.get(), cipher, nullptr, nullptr, nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    std::memcpy(nonce.data() + 4, &counter, 8);
    ++counter;
    int length = 0;
    EVP_EncryptInit_ex2(context.get(), nullptr, key.data(), nonce.data(), nullptr);
    EVP_EncryptUpdate(context.get(), data.data(), &length, data.data(), static_cast<int>(size));
    EVP_EncryptFinal_ex(context.get(), data.data() + length, &length);
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, 16, data.data() + size);
    benchmark::DoNotOptimize(data);
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_OpenSslChaChaPoly)->Arg(64)->Arg(1420);

// The one's complement sum over a segment's payload and over a whole super-packet, as
// cutting and coalescing take it; odd alignment as a packet behind a header may sit.
void BM_ChecksumWordSum(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> data(size + 1);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::uint64_t sum = 0;
  for (auto _ : state) {
    sum = offload::addBytes(std::span(data).subspan(1, size), sum);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ChecksumWordSum)->Arg(1368)->Arg(65483);

// A TCP super-packet of 45 full segments, as the TUN hands it over, cut into complete
// segments in the batch's buffers (copies and checksums), as the sending side does.
void BM_CutSuperPacket(benchmark::State& state) {
  constexpr std::size_t segment = 1368, segments = 45, headers = 40, headroom = 16;
  std::vector<std::uint8_t> packet(headers + segment * segments);
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 131 + 7);
  packet[0] = 0x45;
  packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
  packet[3] = static_cast<std::uint8_t>(packet.size());
  packet[6] = packet[7] = 0;
  packet[9] = 6;
  packet[32] = 0x50;  // 20 bytes of TCP header
  packet[33] = 0x10;
  offload::VirtioNetHeader header;
  header.flags = offload::VirtioNetHeader::needsChecksum;
  header.gsoType = offload::VirtioNetHeader::gsoTcpV4;
  header.headerLength = headers;
  header.gsoSize = segment;
  header.checksumStart = 20;
  header.checksumOffset = 16;
  std::vector<std::vector<std::uint8_t>> storage(segments, std::vector<std::uint8_t>(headroom + headers + segment));
  std::vector<std::span<std::uint8_t>> outs(storage.begin(), storage.end());
  std::vector<std::size_t> sizes(segments);
  for (auto _ : state) {
    auto cut = offload::writeSegments(header, packet, 0, outs, sizes, headroom);
    benchmark::DoNotOptimize(cut);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * segment * segments));
}
BENCHMARK(BM_CutSuperPacket);

// What the cap on threads in engine work costs per batch: one token taken and given
// back, by one thread alone and by four threads sharing the engine's two tokens.
void BM_WorkTokenPerBatch(benchmark::State& state) {
  static const auto tokens = std::make_shared<engine::common::WorkTokens>(2);
  engine::common::WorkTokens::bindThread(tokens);
  for (auto _ : state) {
    engine::common::WorkScope working;
    benchmark::ClobberMemory();
  }
  engine::common::WorkTokens::bindThread(nullptr);
}
BENCHMARK(BM_WorkTokenPerBatch)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace engine::wireguard
