# The direct path: STUN, the ICE agent and its sockets, the connection signal.
tovel_library(EngineIce
  SOURCES
    Candidate.cpp
    IceAgent.cpp
    IceSettings.cpp
    IceSocket.cpp
    IceTransport.cpp
    IceEndpoint.cpp
    PublicIPv4.cpp
    Session.cpp
    SharedUdpSocket.cpp
    Signal.cpp
    StunMappingCache.cpp
    StunMessage.cpp
    StunTransaction.cpp
    # The signal's rules need the text rules, which the introductions share.
    TextRules.cpp
  PUBLIC_LIBS EngineCommon)
# The two public STUN servers. The default stays on loopback so that no build, and no
# test, ever reaches an outside host unless a packager names real servers here.
set(TOVEL_STUN_SERVERS "127.0.0.1:3478,127.0.0.1:3479" CACHE STRING
  "The two public STUN servers of the direct path, as host:port,host:port")
# For the whole library, not IceSettings.cpp alone: a source with definitions of its own
# leaves its batch.
target_compile_definitions(EngineIce PRIVATE "TOVEL_STUN_SERVERS=\"${TOVEL_STUN_SERVERS}\"")

# What the STUN parser must keep for any input; the random test and the fuzzer share it.
tovel_library(EngineIceProperties
  SOURCES StunMessageProperties.cpp
  PUBLIC_LIBS EngineIce)

tovel_fuzzer(StunMessageFuzzer SOURCES StunMessageFuzzer.cpp LIBS EngineIceProperties)

tovel_test(EngineIceTests
  SOURCES
    CandidateTest.cpp
    IceAgentTest.cpp
    SessionTest.cpp
    SignalTest.cpp
    StunMappingCacheTest.cpp
    StunMessageTest.cpp
  LIBS EngineIce EngineIceProperties
  TIMEOUT 120)

# The NAT network of the direct-path tests: namespaces, a masquerading NAT, coturn.
tovel_library(EngineIceTesting
  SOURCES testing/NatNetwork.cpp
  PUBLIC_LIBS EngineIce EngineTestSupport)

tovel_test(EngineIceNetnsTests
  SOURCES IceNetnsTest.cpp
  LIBS EngineIceTesting
  LABELS netns
  TIMEOUT 180)
