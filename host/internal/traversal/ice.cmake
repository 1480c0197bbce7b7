# The direct path: STUN, the ICE agent and its sockets, the connection signal.
tovel_library(EngineIce
  SOURCES
    Candidate.cpp
    DirectPathError.cpp
    IceEndpoint.cpp
    PublicIPv4.cpp
    Signal.cpp
    StunMessage.cpp
  PUBLIC_LIBS HalcyraCommon nlohmann_json::nlohmann_json Threads::Threads)

tovel_test(EngineIceTests
  SOURCES
    CandidateTest.cpp
    SignalTest.cpp
    StunMessageTest.cpp
  LIBS EngineIce
  TIMEOUT 120)
