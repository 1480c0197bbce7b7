#include "TovelTunnelProvider/ServiceLog.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelTunnelProvider/testing/ProcessAsUser.h"

namespace tovel::provider {
namespace {

// The journal names the program on each line of a stream it holds; a line of the
// service's own there must not name it again, and a line anywhere else must.
TEST(ServiceLogTest, ALineNamesTheProgramOnceWhereverStandardErrorGoes) {
  struct Case {
    const char* name;
    // What JOURNAL_STREAM says: the log file itself, another stream, or nothing.
    enum { thisStream, anotherStream, unset } journal;
    const char* line;
  };
  const Case cases[] = {
      {"to the journal", Case::thisStream, "stopped the tunnel\n"},
      {"redirected from the journal", Case::anotherStream, "halcyra-tovel-tunneld: stopped the tunnel\n"},
      {"without the journal", Case::unset, "halcyra-tovel-tunneld: stopped the tunnel\n"},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    char pattern[] = "/tmp/tovel-service-log-XXXXXX";
    const int file = ::mkstemp(pattern);
    ASSERT_GE(file, 0);
    const int status = testsupport::exitOf([&] {
      const pid_t child = ::fork();
      if (child == 0) {
        struct stat written {};
        ::fstat(file, &written);
        const auto ino = written.st_ino + (one.journal == Case::anotherStream ? 1 : 0);
        const std::string stream = std::to_string(written.st_dev) + ":" + std::to_string(ino);
        if (one.journal == Case::unset) {
          ::unsetenv("JOURNAL_STREAM");
        } else {
          ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
        }
        ::dup2(file, 2);
        logLine("stopped the %s", "tunnel");
        ::_exit(0);
      }
      return testsupport::exitStatusOf(child);
    });
    ::close(file);
    EXPECT_EQ(status, 0);
    std::ifstream written(pattern);
    std::stringstream text;
    text << written.rdbuf();
    EXPECT_EQ(text.str(), one.line);
    std::filesystem::remove(pattern);
  }
}

}  // namespace
}  // namespace tovel::provider
