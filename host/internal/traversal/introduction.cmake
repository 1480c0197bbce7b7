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
