# Signed introductions: the document check, the identity, challenges and their proofs,
# and the bootstrap admission.
tovel_library(EngineTraversal
  SOURCES
    BootstrapAdmission.cpp
    IntroductionChallenge.cpp
    IntroductionDocument.cpp
    IntroductionProof.cpp
  PUBLIC_LIBS EngineCommon EngineIce)

tovel_test(EngineTraversalTests
  SOURCES
    BootstrapAdmissionTest.cpp
    IntroductionChallengeTest.cpp
    IntroductionDocumentTest.cpp
    IntroductionProofTest.cpp
    TextRulesTest.cpp
  LIBS EngineTraversal EngineTestOracle
  TIMEOUT 120)

# The introduction client and the bind that carries WireGuard over an introduced path,
# a relay connection or a LAN socket.
tovel_library(EngineIntroduction
  SOURCES
    Frame.cpp
    IntroductionBind.cpp
    IntroductionClient.cpp
    LocalBind.cpp
    LocalConnection.cpp
  PUBLIC_LIBS EngineTraversal EngineIce EngineHttpClient EngineWireGuard)

tovel_test(EngineIntroductionTests
  SOURCES FrameTest.cpp IntroductionBindTest.cpp
  LIBS EngineIntroduction
  TIMEOUT 120)

tovel_test(EngineIntroductionClientTests
  SOURCES IntroductionClientTest.cpp
  LIBS EngineIntroduction EngineTestSupport nlohmann_json::nlohmann_json
  TIMEOUT 120)

tovel_test(EngineLocalBindNetnsTests
  SOURCES LocalBindTest.cpp
  LIBS EngineIntroduction EngineTestSupport
  LABELS netns
  TIMEOUT 120)

# A shop behind its coordination service across the NAT network, for the netns tests.
tovel_library(EngineIntroductionTesting
  SOURCES testing/ShopWorld.cpp
  PUBLIC_LIBS EngineIntroduction EngineIceTesting nlohmann_json::nlohmann_json)

tovel_test(EngineIntroductionNetnsTests
  SOURCES IntroductionNetnsTest.cpp
  LIBS EngineIntroductionTesting
  LABELS netns
  TIMEOUT 240)
