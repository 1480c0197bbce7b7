/*
 * Runs the ICE state machine over IPv4 without touching a socket or a clock: callers pass in the
 * time and the datagrams, and take away the datagrams to send and the data received. gather
 * creates bases and STUN queries, addRemoteCandidate adds the peer's side, and start begins the
 * checks. After that receive and tick move pairs from waiting to succeeded, one pair is nominated
 * and selected, and send uses it. Candidates and pairs refer to each other by index, so entries
 * are appended and not removed. nextDeadline tells the caller when tick is due.
 */
#include "host/internal/traversal/IceAgent.h"

#include <algorithm>
#include <utility>

#include "common/Digest.h"
#include "common/SecureRandom.h"
#include "host/internal/traversal/PublicIPv4.h"

namespace engine::traversal {
namespace {

// Answers to checks older than this are of no use any more.
constexpr milliseconds checkAnswerWindow{5000};

// Discarded bytes can leave a round short, so the outer loop draws again until the length is
// reached. Byte 247 is the highest one used: 247 % 62 = 61, the letter '9'.
std::string randomText(std::size_t length) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  while (out.size() < length) {
    for (auto byte : halcyra::secureRandomBytes(length)) {
      // 248 is the largest multiple of 62 below 256: no letter is favoured.
      if (byte < 248 && out.size() < length) out.push_back(alphabet[byte % alphabet.size()]);
    }
  }
  return out;
}

// Candidates with the same type, base address and server get the same foundation, and the ports
// play no part. The first four digest bytes, written as a decimal number, give at most ten digits,
// which fits the 32 characters that Candidate::parse accepts.
std::string foundationFor(CandidateType type, const IceEndpoint& base, const IceEndpoint& server) {
  const std::string key =
      std::string(candidateTypeWord(type)) + "/" + base.addressText() + "/" + server.addressText() + "/udp";
  const auto digest = halcyra::sha256(halcyra::asBytes(key));
  const std::uint32_t value = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                              std::uint32_t{digest[2]} << 8 | digest[3];
  return std::to_string(value);
}

// Takes the middle 16 bits back out of a priority made by candidatePriority: 2130706431 >> 8 is
// 0x7EFFFF, and the cast keeps 0xFFFF = 65535.
std::uint16_t localPreference(std::uint32_t priority) { return static_cast<std::uint16_t>(priority >> 8); }

bool isZero(const std::array<std::uint8_t, 4>& address) { return address == std::array<std::uint8_t, 4>{}; }

}  // namespace

IceCredentials IceCredentials::random() { return {randomText(16), randomText(32)}; }

Candidate LocalCandidate::candidate() const {
  Candidate out;
  out.foundation = foundation;
  out.priority = priority;
  out.address = address.addressText();
  out.port = address.port;
  out.type = type;
  // A host candidate is its own base, so a related address would tell the peer nothing new.
  if (type != CandidateType::host) {
    out.relatedAddress = base.addressText();
    out.relatedPort = base.port;
  }
  return out;
}

Candidate RemoteCandidate::candidate() const {
  Candidate out;
  // The peer's foundation is not stored with a remote candidate; "0" keeps the text form readable
  // by Candidate::parse.
  out.foundation = "0";
  out.priority = priority;
  out.address = address.addressText();
  out.port = address.port;
  out.type = type;
  return out;
}

IceAgent::IceAgent(IceAgentSettings settings, IceRole role, IceCredentials local, std::uint64_t tieBreaker)
    : settings_(settings), role_(role), localCredentials_(std::move(local)), tieBreaker_(tieBreaker) {}

IceOutput IceAgent::gather(IceTime now, const std::vector<std::array<std::uint8_t, 4>>& hostAddresses,
                           std::uint16_t port, const std::vector<IceEndpoint>& stunServers) {
  if (state_ == IceState::closed) return {};
  for (const auto& address : hostAddresses) {
    const IceEndpoint endpoint{address, port};
    // The zero address is reserved here for an unknown arrival address, so it cannot be a base. A
    // repeated address is skipped.
    if (isZero(address) || findBase(endpoint)) continue;
    // Earlier addresses are preferred: with an empty list the first gets 65535 and the second
    // 65534. The cap keeps the subtraction from going below zero.
    const auto preference = static_cast<std::uint16_t>(65535 - std::min<std::size_t>(local_.size(), 65535));
    local_.push_back({CandidateType::host, endpoint, endpoint, candidatePriority(CandidateType::host, preference),
                      foundationFor(CandidateType::host, endpoint, {})});
  }
  std::vector<IceEndpoint> asked;
  for (const auto& server : stunServers) {
    if (std::find(asked.begin(), asked.end(), server) != asked.end()) continue;
    asked.push_back(server);
    const auto id = randomTransactionId();
    auto request = StunMessageBuilder(StunClass::request, stun::bindingMethod, id).finish({}, true);
    gatherQueries_.emplace(id, StunTransaction(id, server, std::move(request), now, settings_.stunInitialRto,
                                               settings_.stunGatherTimeout));
  }
  // Remote candidates may have been added before the bases existed, so pairs are formed here as
  // well. The tick that follows can send the first queries at once.
  formPairs();
  return tick(now);
}

// Also true before gather has queued a query, and after close. A query leaves the map when it is
// answered or times out.
bool IceAgent::gatheringComplete() const { return gatherQueries_.empty(); }

// Candidates may arrive before start, in which case their pairs wait. True means that the
// candidate was acceptable, even if its address was already known.
bool IceAgent::addRemoteCandidate(const Candidate& candidate) {
  if (state_ == IceState::closed || state_ == IceState::failed) return false;
  const auto endpoint = candidate.endpoint();
  if (!endpoint || candidate.component != 1 || candidate.type == CandidateType::relayed) return false;
  if (settings_.publicOnly && !isPublicIPv4(endpoint->address)) return false;
  findOrAddRemote(*endpoint, candidate.type, candidate.priority);
  formPairs();
  return true;
}

IceOutput IceAgent::start(IceTime now, const IceCredentials& remote) {
  // A second call changes neither the credentials nor the start time; it just hands out pending
  // output.
  if (state_ != IceState::idle) return drain();
  remoteCredentials_ = remote;
  state_ = IceState::checking;
  checksStartedAt_ = now;
  // Pacing starts at now, so the tick below can already send the first check.
  nextPacingAt_ = now;
  return tick(now);
}

// The controlling side's priority is g and the other side's is d, so both peers compute the same
// number for a pair. The smaller priority dominates: g = 5 and d = 3 give 3 * 2^32 + 10 + 1. It is
// computed anew on each call, because a role switch or a replaced remote priority changes the
// result.
std::uint64_t IceAgent::pairPriority(const Pair& pair) const {
  const std::uint64_t ours = local_[pair.local].priority;
  const std::uint64_t theirs = remote_[pair.remote].priority;
  const std::uint64_t g = role_ == IceRole::controlling ? ours : theirs;
  const std::uint64_t d = role_ == IceRole::controlling ? theirs : ours;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

std::optional<std::size_t> IceAgent::findBase(const IceEndpoint& local) const {
  for (std::size_t i = 0; i < local_.size(); ++i) {
    if (local_[i].type != CandidateType::host || local_[i].address.port != local.port) continue;
    // Without the arrival address (a socket that cannot report it) the first base serves.
    if (isZero(local.address) || local_[i].address == local) return i;
  }
  return std::nullopt;
}

// Returns the index of the one entry for this address. pairs_ stores such indices, so remote_ must
// keep its order.
std::size_t IceAgent::findOrAddRemote(const IceEndpoint& address, CandidateType type, std::uint32_t priority) {
  for (std::size_t i = 0; i < remote_.size(); ++i) {
    if (remote_[i].address != address) continue;
    // A signalled candidate replaces one learned from a check.
    if (remote_[i].type == CandidateType::peerReflexive && type != CandidateType::peerReflexive) {
      remote_[i].type = type;
      remote_[i].priority = priority;
    }
    return i;
  }
  remote_.push_back({type, address, priority});
  return remote_.size() - 1;
}

// An existing pair keeps its state and counters, which lets formPairs run again after each new
// candidate. selected_, nominating_, triggered_ and pendingChecks_ hold these indices.
std::size_t IceAgent::findOrAddPair(std::size_t local, std::size_t remote) {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  }
  pairs_.push_back(Pair{local, remote});
  return pairs_.size() - 1;
}

void IceAgent::formPairs() {
  // Server-reflexive candidates share their base's socket, so only bases are paired.
  for (std::size_t l = 0; l < local_.size(); ++l) {
    if (local_[l].type != CandidateType::host) continue;
    for (std::size_t r = 0; r < remote_.size(); ++r) findOrAddPair(l, r);
  }
}

bool IceAgent::checking() const { return state_ == IceState::checking && remoteCredentials_.has_value(); }

IceOutput IceAgent::receive(IceTime now, const IceEndpoint& local, const IceEndpoint& from, halcyra::ByteSpan datagram) {
  if (state_ == IceState::closed || state_ == IceState::failed) return {};
  if (!looksLikeStun(datagram)) {
    // Data counts only when it comes over the selected pair, and it is dropped before there is
    // one. It does not refresh lastReceivedAt_, which takes authenticated STUN messages.
    if (selected_ && from == remote_[pairs_[*selected_].remote].address &&
        (isZero(local.address) || local == local_[pairs_[*selected_].local].address)) {
      output_.received.emplace_back(datagram.begin(), datagram.end());
    }
    return drain();
  }
  const auto message = StunMessage::parse(datagram);
  if (!message || message->method() != stun::bindingMethod || message->hasUnknownRequiredAttribute()) return drain();
  switch (message->messageClass()) {
    case StunClass::request:
      if (const auto base = findBase(local)) handleRequest(now, *base, from, *message);
      break;
    case StunClass::successResponse:
    case StunClass::errorResponse:
      // The transaction id decides which table an answer belongs to, and an unknown id is ignored.
      // Both handlers rely on this test, since they use the result of find without comparing it
      // with end().
      if (gatherQueries_.count(message->transactionId()) != 0) {
        handleGatherResponse(now, local, from, *message);
      } else if (pendingChecks_.count(message->transactionId()) != 0) {
        handleCheckResponse(now, local, from, *message);
      }
      break;
    case StunClass::indication:
      break;
  }
  return tick(now);
}

void IceAgent::handleGatherResponse(IceTime, const IceEndpoint& local, const IceEndpoint& from,
                                    const StunMessage& response) {
  const auto found = gatherQueries_.find(response.transactionId());
  // An answer that does not fit the query leaves it running, so the right one can still arrive.
  if (!found->second.answers(response, from)) return;
  // Copied before the erase below, which destroys the transaction that holds it.
  const IceEndpoint server = found->second.server();
  gatherQueries_.erase(found);
  // An error response ends the query too, but yields no candidate.
  const auto mapped = response.messageClass() == StunClass::successResponse ? response.mappedAddress() : std::nullopt;
  const auto base = findBase(local);
  if (!mapped || !base) return;
  for (const auto& existing : local_) {
    // Without address translation the mapped address equals the base, and two servers often report
    // the same mapping. Neither adds a candidate.
    if (existing.address == *mapped) return;
  }
  const auto& baseCandidate = local_[*base];
  local_.push_back({CandidateType::serverReflexive, *mapped, baseCandidate.address,
                    candidatePriority(CandidateType::serverReflexive, localPreference(baseCandidate.priority)),
                    foundationFor(CandidateType::serverReflexive, baseCandidate.address, server)});
}

// Checks the sender, username, fingerprint and integrity before anything changes, so a request
// that fails them alters no role, pair or timer and gets no answer.
void IceAgent::handleRequest(IceTime now, std::size_t base, const IceEndpoint& from, const StunMessage& request) {
  if (settings_.publicOnly && !isPublicIPv4(from.address)) return;
  const auto username = request.username();
  const std::string expectedPrefix = localCredentials_.ufrag + ":";
  // The username is our ufrag, a colon and the peer's ufrag. With "abcd" as ours, "abcd:wxyz"
  // passes, while "abcd:" is refused for its empty second half.
  if (!username || username->compare(0, expectedPrefix.size(), expectedPrefix) != 0 ||
      username->size() == expectedPrefix.size()) {
    return;
  }
  // Before start the peer's ufrag is unknown, so the second half is not compared yet.
  if (remoteCredentials_ && username->substr(expectedPrefix.size()) != remoteCredentials_->ufrag) return;
  if (!request.hasFingerprint() || !request.hasValidIntegrity(halcyra::asBytes(localCredentials_.password))) return;
  const auto priority = request.priority();
  const auto controlling = request.iceControlling();
  const auto controlled = request.iceControlled();
  // Exactly one of the two role attributes must be present, otherwise the role test below would
  // have no basis.
  if (!priority || controlling.has_value() == controlled.has_value()) return;

  // Role conflicts (RFC 8445 section 7.3.1.1): the larger tie-breaker keeps control.
  if (role_ == IceRole::controlling && controlling) {
    // With 7 here and 5 at the peer we stay controlling and the peer is told to switch. Returning
    // now means that the refused request creates no pair.
    if (tieBreaker_ >= *controlling) return respond(base, from, request, stun::roleConflict);
    switchRole(IceRole::controlled);
  } else if (role_ == IceRole::controlled && controlled) {
    if (tieBreaker_ < *controlled) return respond(base, from, request, stun::roleConflict);
    switchRole(IceRole::controlling);
  }
  respond(base, from, request, std::nullopt);

  // A source address that was not signalled becomes a peer-reflexive candidate with the priority
  // given in the request. A known address keeps its type.
  const auto remote = findOrAddRemote(from, CandidateType::peerReflexive, *priority);
  const auto index = findOrAddPair(base, remote);
  if (selected_ == index) lastReceivedAt_ = now;
  // The reference is taken after findOrAddPair, because adding a pair can move the vector's
  // elements.
  auto& pair = pairs_[index];
  const bool useCandidate = role_ == IceRole::controlled && request.has(stun::Attribute::useCandidate);
  // Remembered because our own check may not have succeeded yet; handleCheckResponse selects the
  // pair once it does.
  if (useCandidate) pair.remoteNominated = true;
  if (pair.state == PairState::succeeded) {
    if (useCandidate) select(now, index);
  } else if (!selected_ || useCandidate) {
    // A request that arrived shows that the path may work after all, so a failed pair goes back to
    // waiting. The search below keeps the pair from being queued twice.
    if (pair.state == PairState::failed) pair.state = PairState::waiting;
    if (std::find(triggered_.begin(), triggered_.end(), index) == triggered_.end()) triggered_.push_back(index);
  }
}

void IceAgent::respond(std::size_t base, const IceEndpoint& to, const StunMessage& request, std::optional<int> error) {
  StunMessageBuilder builder(error ? StunClass::errorResponse : StunClass::successResponse, stun::bindingMethod,
                             request.transactionId());
  if (error) {
    builder.addErrorCode(*error, "Role Conflict");
  } else {
    builder.addXorMappedAddress(to);
  }
  // The answer is signed with our own password, the same key that verified the request, and leaves
  // from the base on which the request arrived.
  output_.transmits.push_back(
      {local_[base].address, to, builder.finish(halcyra::asBytes(localCredentials_.password), true)});
}

void IceAgent::handleCheckResponse(IceTime now, const IceEndpoint& local, const IceEndpoint& from,
                                   const StunMessage& response) {
  const auto found = pendingChecks_.find(response.transactionId());
  // A copy, because the entry is erased before the last use of its fields.
  const PendingCheck check = found->second;
  auto& pair = pairs_[check.pair];
  // Checks are symmetric: the answer comes from where the request went, to where it left.
  if (from != remote_[pair.remote].address ||
      (!isZero(local.address) && local != local_[pair.local].address)) {
    return;
  }
  if (!response.hasFingerprint() || !response.hasValidIntegrity(halcyra::asBytes(remoteCredentials_->password))) {
    return;
  }
  // Erased only after the address and integrity tests, so a forged answer does not use up the
  // check and the real one still counts.
  pendingChecks_.erase(found);
  if (selected_ == check.pair) lastReceivedAt_ = now;

  if (response.messageClass() == StunClass::errorResponse) {
    if (response.errorCode() == stun::roleConflict) {
      // The new role is the opposite of the one the check was sent with, not of the current one.
      // If two checks sent as controlling both report a conflict, the second leaves the role at
      // controlled instead of switching it back.
      switchRole(check.asControlling ? IceRole::controlled : IceRole::controlling);
      pair.state = PairState::waiting;
      // The check is repeated under the new role, since the refused one proved nothing about the
      // path.
      triggered_.push_back(check.pair);
    } else if (selected_ != check.pair) {
      // An error answer fails a pair unless it is the selected one, whose end is decided by the
      // timeouts in keepAlive.
      pair.state = PairState::failed;
      if (nominating_ == check.pair) nominating_.reset();
    }
    return;
  }
  if (pair.state != PairState::succeeded) {
    pair.state = PairState::succeeded;
    // The time of the first working pair starts the nomination wait and is not moved by later
    // ones.
    if (!firstValidAt_) firstValidAt_ = now;
  }
  // The controlling side selects when its nominating check is answered. The controlled side needs
  // both the peer's nomination and its own successful check, in either order.
  if ((check.useCandidate && role_ == IceRole::controlling) || (role_ == IceRole::controlled && pair.remoteNominated)) {
    select(now, check.pair);
  }
}

void IceAgent::sendCheck(IceTime now, std::size_t index, bool useCandidate) {
  auto& pair = pairs_[index];
  const auto& local = local_[pair.local];
  const auto id = randomTransactionId();
  StunMessageBuilder builder(StunClass::request, stun::bindingMethod, id);
  // The peer expects its own ufrag first, the reverse of what handleRequest accepts. The priority
  // is the one a peer-reflexive candidate from this base would have, 1862270975 for local
  // preference 65535.
  builder.addUsername(remoteCredentials_->ufrag + ":" + localCredentials_.ufrag)
      .addPriority(candidatePriority(CandidateType::peerReflexive, localPreference(local.priority)));
  if (role_ == IceRole::controlling) {
    builder.addIceControlling(tieBreaker_);
    if (useCandidate) builder.addUseCandidate();
  } else {
    builder.addIceControlled(tieBreaker_);
  }
  output_.transmits.push_back({local.address, remote_[pair.remote].address,
                               builder.finish(halcyra::asBytes(remoteCredentials_->password), true)});
  // The role at sending time is kept for the conflict handling in handleCheckResponse.
  pendingChecks_[id] = PendingCheck{index, now, useCandidate, role_ == IceRole::controlling};
  ++pair.requestsSent;
  // A succeeded pair keeps its state, so nomination checks and keepalives do not put it back among
  // the unproven ones.
  if (pair.state == PairState::waiting || pair.state == PairState::failed) pair.state = PairState::inProgress;
  pair.nextCheckAt = now + settings_.checkInterval;
}

// Sends at most one check per call, and then none until the pacing time has passed. Triggered
// checks go first, then the nomination, then the waiting or unanswered pair with the highest
// priority.
void IceAgent::scheduleChecks(IceTime now) {
  if (!checking() || selected_ || now < nextPacingAt_) return;
  auto paced = [&](std::size_t index, bool useCandidate) {
    sendCheck(now, index, useCandidate);
    nextPacingAt_ = now + settings_.pacing;
  };
  if (!triggered_.empty()) {
    const auto index = triggered_.front();
    triggered_.pop_front();
    return paced(index, role_ == IceRole::controlling && nominating_ == index);
  }
  if (nominating_) {
    auto& pair = pairs_[*nominating_];
    if (pair.nextCheckAt <= now) {
      // After the last permitted request went unanswered for a check interval, the pair is given
      // up. Clearing nominating_ lets nominate choose another succeeded pair on a later tick.
      if (pair.requestsSent >= settings_.maxBindingRequests) {
        pair.state = PairState::failed;
        nominating_.reset();
      } else {
        return paced(*nominating_, true);
      }
    }
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    auto& pair = pairs_[i];
    if ((pair.state != PairState::waiting && pair.state != PairState::inProgress) || pair.nextCheckAt > now) continue;
    // The limit is tested when the next check falls due, so the last request still had its
    // interval to be answered.
    if (pair.requestsSent >= settings_.maxBindingRequests) {
      pair.state = PairState::failed;
      continue;
    }
    if (!best || pairPriority(pair) > pairPriority(pairs_[*best])) best = i;
  }
  if (best) paced(*best, false);
}

// Picks the best succeeded pair while controlling, and only marks it; scheduleChecks sends the
// nominating check.
void IceAgent::nominate(IceTime now) {
  if (role_ != IceRole::controlling || selected_ || nominating_ || !firstValidAt_) return;
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state == PairState::succeeded && (!best || pairPriority(pairs_[i]) > pairPriority(pairs_[*best]))) {
      best = i;
    }
  }
  if (!best) return;
  bool betterPending = false;
  for (const auto& pair : pairs_) {
    if ((pair.state == PairState::waiting || pair.state == PairState::inProgress) &&
        pairPriority(pair) > pairPriority(pairs_[*best])) {
      betterPending = true;
    }
  }
  // A pair of higher priority that is still unproven holds the nomination back, but no longer than
  // nominationWait after the first success.
  if (betterPending && now < *firstValidAt_ + settings_.nominationWait) return;
  nominating_ = best;
  // The checks that proved the pair have used part of its request budget, so nomination starts
  // with a full one.
  pairs_[*best].requestsSent = 0;
  pairs_[*best].nextCheckAt = now;
}

void IceAgent::select(IceTime now, std::size_t index) {
  // Under aggressive nomination by the other side several pairs may be nominated;
  // the best one wins.
  if (selected_ && *selected_ != index && pairPriority(pairs_[index]) <= pairPriority(pairs_[*selected_])) return;
  selected_ = index;
  nominating_.reset();
  triggered_.clear();
  state_ = IceState::connected;
  lastReceivedAt_ = now;
  nextKeepaliveAt_ = now + settings_.keepaliveInterval;
}

void IceAgent::keepAlive(IceTime now) {
  if (!selected_ || (state_ != IceState::connected && state_ != IceState::disconnected)) return;
  if (now >= nextKeepaliveAt_) {
    // A request, not an indication: only its answer proves consent (RFC 7675).
    sendCheck(now, *selected_, false);
    nextKeepaliveAt_ = now + settings_.keepaliveInterval;
  }
  const auto quiet = now - lastReceivedAt_;
  // Silence is measured from the last authenticated message, not from the moment of disconnection.
  // With timeouts of 5 and 25 seconds, 10 seconds of silence means disconnected and 25 mean
  // failed. A late answer before that brings the state back to connected.
  if (quiet >= settings_.failedTimeout) {
    state_ = IceState::failed;
  } else {
    state_ = quiet >= settings_.disconnectedTimeout ? IceState::disconnected : IceState::connected;
  }
}

void IceAgent::switchRole(IceRole role) {
  role_ = role;
  // Nominating belongs to the controlling side, so a nomination in progress ends with that role.
  if (role_ == IceRole::controlled) nominating_.reset();
}

IceOutput IceAgent::tick(IceTime now) {
  if (state_ == IceState::closed || state_ == IceState::failed) return drain();
  for (auto it = gatherQueries_.begin(); it != gatherQueries_.end();) {
    auto& transaction = it->second;
    if (transaction.timedOut(now)) {
      it = gatherQueries_.erase(it);
      continue;
    }
    // The query is tied to no base, hence the empty local endpoint; the base is found later from
    // where the answer arrives.
    if (auto bytes = transaction.due(now)) output_.transmits.push_back({IceEndpoint{}, transaction.server(), *bytes});
    ++it;
  }
  std::erase_if(pendingChecks_, [&](const auto& entry) { return now - entry.second.sentAt > checkAnswerWindow; });
  if (checking()) {
    // nominate runs first, so that a pair chosen now can get its nominating check in the same
    // tick.
    nominate(now);
    scheduleChecks(now);
    // The time for finding a path is limited from start onwards, even if no remote candidate ever
    // arrives.
    if (now - checksStartedAt_ >= settings_.disconnectedTimeout + settings_.failedTimeout) state_ = IceState::failed;
  }
  keepAlive(now);
  return drain();
}

std::optional<IceTime> IceAgent::nextDeadline() const {
  if (state_ == IceState::closed || state_ == IceState::failed) return std::nullopt;
  std::optional<IceTime> next;
  auto consider = [&](IceTime at) {
    if (!next || at < *next) next = at;
  };
  for (const auto& [id, query] : gatherQueries_) consider(query.nextDeadline());
  if (checking() && !selected_) {
    consider(checksStartedAt_ + settings_.disconnectedTimeout + settings_.failedTimeout);
    std::optional<IceTime> due;
    auto dueAt = [&](IceTime at) {
      if (!due || at < *due) due = at;
    };
    if (!triggered_.empty()) dueAt(nextPacingAt_);
    if (nominating_) dueAt(pairs_[*nominating_].nextCheckAt);
    for (const auto& pair : pairs_) {
      if (pair.state == PairState::waiting || pair.state == PairState::inProgress) dueAt(pair.nextCheckAt);
    }
    // A check needs both its own time and the pacing time. If one is due at 100 and pacing ends at
    // 120, waking at 100 would send nothing.
    if (due) consider(std::max(*due, nextPacingAt_));
    if (role_ == IceRole::controlling && firstValidAt_ && !nominating_) consider(*firstValidAt_ + settings_.nominationWait);
  }
  if (selected_) {
    consider(nextKeepaliveAt_);
    // The time of the next state change if silence continues: first to disconnected, then to
    // failed.
    consider(lastReceivedAt_ + (state_ == IceState::connected ? settings_.disconnectedTimeout : settings_.failedTimeout));
  }
  return next;
}

// A disconnected agent still sends, as the path may recover. The datagram is returned directly and
// does not pass through output_.
std::optional<Transmit> IceAgent::send(halcyra::ByteSpan data) const {
  if (!selected_ || (state_ != IceState::connected && state_ != IceState::disconnected)) return std::nullopt;
  const auto& pair = pairs_[*selected_];
  return Transmit{local_[pair.local].address, remote_[pair.remote].address, halcyra::Bytes(data.begin(), data.end())};
}

// Drops pending work and unsent output. The candidates, pairs and selection stay, so selectedPair
// can still name the last path, while send refuses because of the state.
void IceAgent::close() {
  state_ = IceState::closed;
  gatherQueries_.clear();
  pendingChecks_.clear();
  triggered_.clear();
  output_ = {};
}

std::optional<SelectedPair> IceAgent::selectedPair() const {
  if (!selected_) return std::nullopt;
  return SelectedPair{local_[pairs_[*selected_].local], remote_[pairs_[*selected_].remote]};
}

// Leaves an empty output behind, so nothing is handed out twice.
IceOutput IceAgent::drain() { return std::exchange(output_, {}); }

}  // namespace engine::traversal
