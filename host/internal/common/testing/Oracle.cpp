/*
 * Passes a JSON request to a Python script and returns the results it prints. runOracle fixes the
 * script and oracle wraps one operation as a batch of one, so both end in runPythonScript. The
 * request is complete in a file before the script starts and only the reply comes through the
 * pipe, so the two sides cannot block each other.
 */
#include "host/internal/common/testing/Oracle.h"
#include "TovelCore/testing/TestWorld.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace engine::testing {
namespace {

std::string scriptPath(const std::string& fromSourceRoot) {
  const char* root = std::getenv("TOVEL_SOURCE_DIR");
  return std::string(root != nullptr ? root : TOVEL_DEFAULT_SOURCE_DIR) + "/" + fromSourceRoot;
}

// Removes the request file however the run ends.
struct TemporaryFile {
  std::string path;
  ~TemporaryFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

nlohmann::json runOracle(const nlohmann::json& request) {
  return runPythonScript("host/internal/common/testing/oracle.py", request);
}

nlohmann::json runPythonScript(const std::string& scriptFromSourceRoot, const nlohmann::json& request) {
  std::string pattern = (tovel::testsupport::testWorldPrivateDirectory() / "oracle-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw std::runtime_error("oracle: cannot create the request file");
  // mkstemp has put the real name into pattern by now, so from here on a throw removes the file
  // too.
  TemporaryFile file{pattern};
  const std::string text = request.dump();
  // A short write counts as a failure. The outcome is kept until the descriptor is closed, so
  // throwing does not leak it.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) throw std::runtime_error("oracle: cannot write the request file");

  // Both paths are ours: the temporary name has no shell characters, and the script
  // path comes from the build and the tree.
  const std::string command = "/usr/bin/python3 '" + scriptPath(scriptFromSourceRoot) + "' '" + file.path + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw std::runtime_error("oracle: cannot start /usr/bin/python3");
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) output.append(buffer, n);
  // Closed by hand because the deleter would drop the exit status. A missing interpreter shows
  // here, as the shell's status 127, since popen itself still succeeds.
  const int status = ::pclose(pipe.release());
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("oracle failed");
  return nlohmann::json::parse(output).at("results");
}

nlohmann::json oracle(const nlohmann::json& operation) {
  return runOracle({{"ops", nlohmann::json::array({operation})}}).at(0);
}

}  // namespace engine::testing
