/* The public header as a C program sees it. */
#include <stdlib.h>

#include "host/cmd/halcyra-tunnel-engine/TunnelEngine.h"

int tunnelEngineHeaderCompilesAsC(void) {
  char* stats = zqTunnelPublicStats(0);
  int32_t (*const starts[])(const char*, int32_t) = {zqTunnelStart};
  const int failed = stats != NULL || starts[0](NULL, -1) != -1;
  free(stats);
  return failed;
}
