# The direct path: STUN, the ICE agent and its sockets, the connection signal.
tovel_library(EngineIce
  SOURCES
    Candidate.cpp
    DirectPathError.cpp
    IceAgent.cpp
    IceEndpoint.cpp
    PublicIPv4.cpp
    Signal.cpp
    StunMappingCache.cpp
    StunMessage.cpp
    StunTransaction.cpp
  PUBLIC_LIBS HalcyraCommon nlohmann_json::nlohmann_json Threads::Threads)

tovel_test(EngineIceTests
  SOURCES
    CandidateTest.cpp
    IceAgentTest.cpp
    SignalTest.cpp
    StunMappingCacheTest.cpp
    StunMessageTest.cpp
  LIBS EngineIce
  TIMEOUT 120)
