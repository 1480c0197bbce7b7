#include "TovelTunnelProvider/ServiceLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

namespace tovel::provider {
namespace {

// JOURNAL_STREAM is "device:inode" of the stream systemd connected to the journal; a
// standard error redirected since is not the journal's.
bool toJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat error {};
  return ::fstat(2, &error) == 0 && error.st_dev == device && error.st_ino == inode;
}

}  // namespace

void logLine(const char* format, ...) {
  char line[1024];
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::fprintf(stderr, toJournal() ? "%s\n" : "halcyra-tovel-tunneld: %s\n", line);
}

}  // namespace tovel::provider
