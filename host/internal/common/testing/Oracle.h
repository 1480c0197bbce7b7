#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace engine::testing {

// Runs the Python oracle (/usr/bin/python3 with python3-cryptography) on a batch of
// operations, {"ops": [...]}, and returns its results in order. Throws when the
// oracle cannot run or fails.
nlohmann::json runOracle(const nlohmann::json& request);

// The same for any such script of the tree, named from the source root: it reads the
// request from the file named on its command line and prints {"results": [...]}.
nlohmann::json runPythonScript(const std::string& scriptFromSourceRoot, const nlohmann::json& request);

// One operation; a batch is quicker where a test needs many.
nlohmann::json oracle(const nlohmann::json& operation);

}  // namespace engine::testing
