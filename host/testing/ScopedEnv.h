#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace engine::testing {

// Sets (or, with nullptr, removes) an environment variable for one scope and puts
// the old value back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// No proxy from the environment for one scope: the tests' servers are reached directly.
struct WithoutProxies {
  ScopedEnv https{"https_proxy", nullptr};
  ScopedEnv httpsUpper{"HTTPS_PROXY", nullptr};
  ScopedEnv all{"all_proxy", nullptr};
  ScopedEnv allUpper{"ALL_PROXY", nullptr};
  ScopedEnv exceptions{"no_proxy", nullptr};
  ScopedEnv exceptionsUpper{"NO_PROXY", nullptr};
};

}  // namespace engine::testing
