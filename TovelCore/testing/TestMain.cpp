// The main of every test program: it first clears away what killed test runs left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TovelCore/testing/TestWorld.h"

int main(int argc, char** argv) {
  tovel::testsupport::sweepDeadTestWorlds();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
