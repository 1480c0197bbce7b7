/*
 * Runs the client against a local HTTPS test shop whose replies each test shapes through behave,
 * then checks both what the client returns and what the shop recorded. Client and shop share one
 * fixed time, so expiry can be tested to the second. The tests separate two kinds of failure: a
 * reply with unsuitable JSON, or a request that is never sent, leaves the client usable, while a
 * reply refused by its status, cookie or size ends it for good. The count of recorded requests
 * shows whether a failed call reached the network.
 */
#include "TovelMac/RemoteEnrollmentSession/RemoteIntroductionClient.h"

#include <chrono>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TovelCore/Foundation/CodingError.h"
#include "TovelCore/Foundation/TovelErrorTesting.h"
#include "TovelCore/testing/TestRemoteInvitation.h"
#include "TovelMac/RemoteEnrollmentSession/CoordinationOrigin.h"
#include "TovelMac/Runtime/FakeClock.h"
#include "TovelMac/Runtime/PrivateMainContext.h"
#include "TovelMac/Runtime/Spawn.h"
#include "TovelMac/Runtime/UrlLoadingError.h"
#include "TovelMac/testing/TestShopServer.h"

namespace tovel {
namespace {

using testsupport::TestRemoteInvitation;
using testsupport::TestShopServer;
using Ticket = RemoteIntroductionClient::Ticket;

constexpr std::int64_t now = TestRemoteInvitation::now;

// Only the scheme is held to lower case: capitals in the host pass, and so does an explicit port
// 443. Among the refused are a lone trailing slash, user information, an empty host or port, and
// port 65536, one above the highest.
TEST(CoordinationOriginTest, OnlyTheCanonicalTextOfAnHttpsOriginPasses) {
  for (const char* origin : {"https://coordination.halcyra.test", "https://10.20.0.9:8443", "https://[fd00::9]",
                             "https://[fd00::9]:443", "https://Coordination.Halcyra.Test", "https://relay_1.test:1"}) {
    EXPECT_TRUE(isCanonicalCoordinationOrigin(origin)) << origin;
  }
  for (const char* origin :
       {"https://coordination.halcyra.test/", "HTTPS://coordination.halcyra.test", "http://coordination.halcyra.test",
        "https://coordination.halcyra.test?x=1", "https://coordination.halcyra.test#top",
        "https://robin@coordination.halcyra.test", "https://robin:pw@coordination.halcyra.test",
        "https://coordination.halcyra.test/v3", "https://", "https://:443", "https://coordination.halcyra.test:",
        "https://coordination.halcyra.test:65536", "https://coordination.halcyra.test:+1", "https://co ordination",
        "https://[fd00::9", "https://[fd00::9]x", "https://[zz]", " https://coordination.halcyra.test",
        "coordination.halcyra.test"}) {
    EXPECT_FALSE(isCanonicalCoordinationOrigin(origin)) << origin;
    // The constructor applies the same check, so an unsuitable origin fails before a request can
    // be made.
    EXPECT_TOVEL_ERROR(RemoteIntroductionClient{origin}, TovelError::invalidConfiguration);
  }
}

TEST(RemoteTicketTest, PrintsNothingOfItself) {
  std::ostringstream out;
  out << Ticket{halcyra::Uuid::random(), std::string(43, 't'), 1060};
  EXPECT_EQ(out.str(), "RemoteTicket(<private>)");
}

// A client of the test shop on the shop's clock: the test invitation's documents are
// made for `now`, and so is everything the shop signs.
class RemoteIntroductionClientTest : public ::testing::Test {
 protected:
  // ASSERT stops the setup here, so the shop is not given a behaviour when it is not running.
  void SetUp() override {
    ASSERT_TRUE(shop.ready()) << "the test shop did not start";
    behave({});
  }

  // Adds the fixed time to each behaviour, even an empty one: a bare {} arrives as a JSON null,
  // which the assignment by key turns into an object.
  void behave(nlohmann::json behaviour) {
    behaviour["now"] = now;
    shop.setBehaviour(behaviour);
  }

  // Drives the task on the fixture's own main context until it ends. An exception from the task
  // comes out of this call, which the expectations on errors rely on.
  template <typename T>
  T run(co::Task<T> task) {
    return co::runToCompletion(main.get(), std::move(task));
  }

  Ticket startTicket() { return run(client.start(claim)); }
  std::size_t shopRequests() const { return shop.requests().size(); }

  // The order matters: the clock needs main, the claim and the shop need the invitation, and the
  // client needs the shop's origin and certificate file. The client also keeps a reference to the
  // clock, so being declared last it is destroyed first.
  co::PrivateMainContext main;
  co::FakeClock clock{main.get(), std::chrono::seconds(now)};
  const TestRemoteInvitation invitation;
  const VerifiedRemoteInvitation verified = invitation.verified();
  const RemoteEnrollmentClaim claim = invitation.claim(now);
  TestShopServer shop{invitation};
  RemoteIntroductionClient client{shop.origin(), clock, shop.caFile()};
};

TEST_F(RemoteIntroductionClientTest, ClaimsPollsForOffersThatTheShopSignedAndCloses) {
  const Ticket ticket = startTicket();
  EXPECT_EQ(ticket.token.size(), 43u);
  EXPECT_EQ(ticket.expiresAt, claim.expiresAt);

  behave({{"poll", {{"offer", "setup"}}}});
  const auto setup = run(client.poll(ticket));
  EXPECT_EQ(setup.phase, "waiting");
  // A fatal check, because the next line dereferences the offer.
  ASSERT_TRUE(setup.offer);
  // The client hands offers on unjudged, so the test verifies this one itself, against the
  // ticket's request identifier and the claim it answers.
  const auto admitted = verified.verifyOffer(*setup.offer, ticket.requestID, claim, now);
  ASSERT_TRUE(std::holds_alternative<RemoteEnrollmentOffer::Setup>(admitted.value));
  EXPECT_EQ(std::get<RemoteEnrollmentOffer::Setup>(admitted.value).admission.setupDeviceID, invitation.setupDevice.id);

  // The same ticket is polled again after the shop has moved on; the phase and the kind of offer
  // both change with it.
  behave({{"poll", {{"phase", "approved"}, {"offer", "approval"}}}});
  const auto approval = run(client.poll(ticket));
  EXPECT_EQ(approval.phase, "approved");
  ASSERT_TRUE(approval.offer);
  const auto approved = verified.verifyOffer(*approval.offer, ticket.requestID, claim, now);
  ASSERT_TRUE(std::holds_alternative<RemoteEnrollmentOffer::Approved>(approved.value));
  EXPECT_EQ(std::get<RemoteEnrollmentOffer::Approved>(approved.value).decision.deviceID, invitation.pairing.deviceID);

  run(client.close(ticket));

  // What the shop saw: three JSON posts, the claim as encoded, then the ticket with its
  // request identifier in lower case, and never a cookie.
  const auto requests = shop.requests();
  // One start, two polls and one close make four. The check is fatal because the lines below index
  // both the requests and the paths by position.
  ASSERT_EQ(requests.size(), 4u);
  const char* paths[] = {"/v3/enrollment/start", "/v3/enrollment/poll", "/v3/enrollment/poll",
                         "/v3/enrollment/close"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i]["method"], "POST");
    EXPECT_EQ(requests[i]["path"], paths[i]);
    EXPECT_EQ(requests[i]["contentType"], "application/json");
    EXPECT_TRUE(requests[i]["cookie"].is_null());
  }
  EXPECT_EQ(requests[0]["body"], claim.toJson());
  // JSON objects compare by content, so the order of the two keys does not matter.
  const nlohmann::json ticketBody{{"requestID", ticket.requestID.lowerText()}, {"token", ticket.token}};
  EXPECT_EQ(requests[1]["body"], ticketBody);
  EXPECT_EQ(requests[3]["body"], ticketBody);
}

TEST_F(RemoteIntroductionClientTest, APollWithoutAnOfferOrWithANullOfferHasNone) {
  const Ticket ticket = startTicket();
  // Both spellings of no offer, a missing key and an explicit null, must give an empty optional
  // and not a decoding error.
  for (const char* offer : {"absent", "null"}) {
    SCOPED_TRACE(offer);
    behave({{"poll", {{"offer", offer}}}});
    const auto state = run(client.poll(ticket));
    EXPECT_EQ(state.phase, "waiting");
    EXPECT_FALSE(state.offer);
  }
  // The phase, in contrast, is required: without it the poll fails even though a valid kind of
  // offer is present.
  behave({{"poll", {{"offer", "setup"}, {"omit", {"phase"}}}}});
  EXPECT_THROW(run(client.poll(ticket)), DecodingError);
}

TEST_F(RemoteIntroductionClientTest, ATicketThatDoesNotFitTheClaimIsRefused) {
  // One step to either side of each accepted value: 42 and 44 around the token length of 43, and
  // one second before and after the claim's expiry. An earlier expiry is refused too, as the match
  // must be exact.
  for (const auto& start : {nlohmann::json{{"tokenLength", 42}}, nlohmann::json{{"tokenLength", 44}},
                            nlohmann::json{{"expiresAtOffset", 1}}, nlohmann::json{{"expiresAtOffset", -1}}}) {
    SCOPED_TRACE(start.dump());
    behave({{"start", start}});
    EXPECT_TOVEL_ERROR(startTicket(), TovelError::staleObservation);
  }
  // The client stays usable: these replies were plain 200s.
  behave({});
  EXPECT_NO_THROW(startTicket());
}

TEST_F(RemoteIntroductionClientTest, ATicketThatHasRunOutIsRefused) {
  // Only the client's clock moves; the shop keeps its fixed time and goes on issuing the same
  // ticket. At the expiry itself the ticket is refused, one second earlier it is accepted.
  clock.setWall(std::chrono::seconds(claim.expiresAt));
  EXPECT_TOVEL_ERROR(startTicket(), TovelError::staleObservation);
  clock.setWall(std::chrono::seconds(claim.expiresAt - 1));
  EXPECT_NO_THROW(startTicket());
}

TEST_F(RemoteIntroductionClientTest, ABodyOfExactlyTheLimitIsRead) {
  // The two ways of sending meet different limits: an announced length is compared in the head
  // check, while a chunked body is counted as it arrives. Both must let exactly 32768 bytes
  // through.
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with its length");
    behave({{"start", {{"padTo", 32768}, {"chunked", chunked}}}});
    EXPECT_EQ(startTicket().expiresAt, claim.expiresAt);
  }
}

TEST_F(RemoteIntroductionClientTest, ARequestBodyOverTheLimitIsRefusedWithoutANetworkRequest) {
  // One byte over the limit. The size is tested before the session is touched, so the shop sees
  // nothing and the client still works for the start that follows.
  EXPECT_TOVEL_ERROR(run(client.post("/v3/enrollment/poll", halcyra::Bytes(32769, ' '))),
                     TovelError::invalidConfiguration);
  EXPECT_EQ(shopRequests(), 0u);
  EXPECT_NO_THROW(startTicket());
}

// One kind of reply that must end the client: start goes under the shop's "start" behaviour, and
// error is what the first call must throw.
struct RefusedReply {
  const char* name;
  nlohmann::json start;
  TovelErrorCode error;
};

// Found by GoogleTest through the argument's namespace, so a failure shows the case's name and not
// the bytes of the struct.
void PrintTo(const RefusedReply& testCase, std::ostream* out) { *out << testCase.name; }

class RefusedReplyTest : public RemoteIntroductionClientTest, public ::testing::WithParamInterface<RefusedReply> {};

// Every refusal invalidates the client: later calls fail at once and reach nobody.
TEST_P(RefusedReplyTest, InvalidatesTheClient) {
  behave({{"start", GetParam().start}});
  EXPECT_TOVEL_ERROR(startTicket(), GetParam().error);
  // The refused call itself did reach the shop; the count must stay at this one through the later
  // calls.
  EXPECT_EQ(shopRequests(), 1u);

  // The shop would now answer properly, so the failures below can only come from the client's own
  // state.
  behave({});
  EXPECT_THROW(startTicket(), UrlLoadingError);
  // No ticket was ever issued here, so one is made up. The error is the transport's own, passed
  // through post unchanged, and not a TovelError.
  EXPECT_THROW(run(client.close(Ticket{halcyra::Uuid::random(), std::string(43, 't'), claim.expiresAt})),
               UrlLoadingError);
  EXPECT_EQ(shopRequests(), 1u);
}

// The last two cases send the same 32769 bytes and differ only in whether the length is announced,
// which decides the error. The names become part of the test names, so they must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    RemoteIntroductionClient, RefusedReplyTest,
    ::testing::Values(RefusedReply{"Created", {{"status", 201}}, TovelErrorCode::staleObservation},
                      RefusedReply{"NoContent", {{"status", 204}}, TovelErrorCode::staleObservation},
                      RefusedReply{"Redirect", {{"status", 302}}, TovelErrorCode::staleObservation},
                      RefusedReply{"NotFound", {{"status", 404}}, TovelErrorCode::staleObservation},
                      RefusedReply{"SetCookie", {{"setCookie", true}}, TovelErrorCode::staleObservation},
                      RefusedReply{"AnnouncedOverTheLimit", {{"padTo", 32769}}, TovelErrorCode::staleObservation},
                      RefusedReply{"ChunkedOverTheLimit",
                                   {{"padTo", 32769}, {"chunked", true}},
                                   TovelErrorCode::invalidConfiguration}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// An explicit invalidate has the same effect as a refused reply: the only request counted is the
// start made before it.
TEST_F(RemoteIntroductionClientTest, AnInvalidatedClientFailsWithoutReachingTheShop) {
  const Ticket ticket = startTicket();
  client.invalidate();
  EXPECT_THROW(run(client.poll(ticket)), UrlLoadingError);
  EXPECT_THROW(run(client.close(ticket)), UrlLoadingError);
  EXPECT_EQ(shopRequests(), 1u);
}

}  // namespace
}  // namespace tovel
