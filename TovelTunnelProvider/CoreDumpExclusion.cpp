/*
 * Clears the process's dumpable flag and reports whether the kernel accepted.
 */
#include "TovelTunnelProvider/CoreDumpExclusion.h"

#include <sys/prctl.h>

namespace tovel::provider {

bool keepOutOfCoreDumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0; }

}  // namespace tovel::provider
