// Clears away the namespaces, directories and sockets of test runs that were killed.
#include <cstdio>

#include "TovelCore/testing/TestWorld.h"

int main() {
  const int removed = tovel::testsupport::sweepDeadTestWorlds();
  if (removed > 0) std::printf("removed what %d killed test processes left behind\n", removed);
  return 0;
}
