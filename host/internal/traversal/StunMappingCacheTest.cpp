/*
 * Drives the cache with a hand-made clock and with replies built from the requests it queued, so
 * no socket or real waiting is involved. One test follows a query past stray replies to a cached
 * answer and its expiry; the other lets a query run out of its budget.
 */
#include "host/internal/traversal/StunMappingCache.h"

#include <gtest/gtest.h>

namespace engine::traversal {
namespace {

using namespace std::chrono_literals;

// Reuses the request's transaction id, which ties the reply to the running query. The request has
// to parse, as the id is read straight from the result.
halcyra::Bytes answer(const Transmit& request, const IceEndpoint& mapped) {
  const auto parsed = StunMessage::parse(request.bytes);
  return StunMessageBuilder(StunClass::successResponse, stun::bindingMethod, parsed->transactionId())
      .addXorMappedAddress(mapped)
      .finish({}, true);
}

TEST(StunMappingCache, AnswersFromTheCacheWithinItsLifetime) {
  StunMappingCache cache(5000ms);
  const IceEndpoint server{{11, 0, 0, 2}, 3478};
  const IceEndpoint mapped{{11, 0, 0, 1}, 40000};
  IceTime at{};
  cache.query(server, at, 2000ms);
  auto sent = cache.takeTransmits();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].remote, server);
  EXPECT_TRUE(cache.pending(server));
  // A second question while one runs sends nothing more.
  cache.query(server, at, 2000ms);
  EXPECT_TRUE(cache.takeTransmits().empty());

  // An answer from elsewhere, or to another transaction, is not taken.
  EXPECT_FALSE(cache.receive(at, {{11, 0, 0, 9}, 3478}, answer(sent[0], mapped)));
  Transmit other = sent[0];
  other.bytes[10] ^= 1;
  EXPECT_FALSE(cache.receive(at, server, StunMessageBuilder(StunClass::successResponse, stun::bindingMethod,
                                                             StunMessage::parse(other.bytes)->transactionId())
                                              .addXorMappedAddress(mapped)
                                              .finish({}, true)));
  EXPECT_TRUE(cache.receive(at + 10ms, server, answer(sent[0], mapped)));
  EXPECT_FALSE(cache.pending(server));
  // The answer came at 10 ms, so its age here is 4989 ms; at 5010 ms the age is exactly 5000 ms
  // and the mapping is stale.
  EXPECT_EQ(cache.fresh(server, at + 4999ms), mapped);
  EXPECT_EQ(cache.answeredSince(server, at), mapped);
  EXPECT_FALSE(cache.answeredSince(server, at + 11ms));
  EXPECT_FALSE(cache.fresh(server, at + 5010ms));
}

TEST(StunMappingCache, QueryEndsWithoutAnAnswerAfterItsBudget) {
  StunMappingCache cache(5000ms);
  const IceEndpoint server{{11, 0, 0, 2}, 3478};
  IceTime at{};
  cache.query(server, at, 2000ms);
  int sends = static_cast<int>(cache.takeTransmits().size());
  // Jumps the clock from deadline to deadline. The final one is the end of the budget, where tick
  // drops the transaction and pending turns false.
  while (cache.pending(server)) {
    at = *cache.nextDeadline();
    cache.tick(at);
    sends += static_cast<int>(cache.takeTransmits().size());
  }
  EXPECT_EQ(at, IceTime{} + 2000ms);
  EXPECT_EQ(sends, 3);  // at 0, 0.5 and 1.5 seconds
  EXPECT_FALSE(cache.fresh(server, at));
}

}  // namespace
}  // namespace engine::traversal
