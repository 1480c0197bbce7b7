// Clears away the namespaces, directories and sockets of test runs that were killed.
#include <cstdio>

#include "TovelCore/testing/TestWorld.h"
#include "common/testing/ToolArguments.h"

int main(int argc, char** argv) {
  // It takes no arguments: any is a mistake.
  const halcyra::ToolArguments arguments(argc, argv, "sweep-dead-test-worlds", 0);
  const int removed = tovel::testsupport::sweepDeadTestWorlds();
  if (removed > 0) std::printf("removed what %d killed test processes left behind\n", removed);
  return 0;
}
