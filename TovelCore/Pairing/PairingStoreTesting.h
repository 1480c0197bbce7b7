/*
 * Supplies the fixture for the pairing store's tests and a way to run an action while recording
 * what it threw and printed. runWithDiagnostics wraps the action in a ScopedEnvironment and a
 * CapturedOutput, which put the diagnostics switch and standard output back even when an exception
 * passes through. Both belong to the whole process, so other threads must not use them meanwhile.
 */
#pragma once

// Helpers shared by the tests of the pairing store.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovelCore/Foundation/JsonWriter.h"
#include "TovelCore/Pairing/PairingStore.h"
#include "TovelCore/testing/StorageFiles.h"
#include "TovelCore/testing/TemporaryDirectory.h"
#include "TovelCore/testing/TestPairing.h"
#include "common/FileDescriptor.h"

namespace tovel::storetest {

namespace fs = std::filesystem;
using halcyra::FileDescriptor;
using testsupport::TestPairing;

inline constexpr std::int64_t now = TestPairing::now;
// The expected diagnostic lines contain this number as text, so change them together.
inline constexpr uid_t otherUser = 65534;
inline const std::set<std::string> ledgerAndLock = {"ledger.lock", "pairings.json"};

inline std::string uidText() { return std::to_string(::getuid()); }

// Sets (or, with nullptr, removes) one environment variable for a scope.
class ScopedEnvironment {
 public:
  // Keeps the name as a pointer, so the string must outlive this object. The old value is copied
  // because setenv may invalidate what getenv returned.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    // A variable that was unset is removed again, not left empty.
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Everything written to standard output while it lives.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile(), &std::fclose) {
    // Sends out text buffered earlier, which would otherwise land in the capture.
    std::fflush(stdout);
    saved_ = FileDescriptor(::dup(STDOUT_FILENO));
    ::dup2(::fileno(file_.get()), STDOUT_FILENO);
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  ~CapturedOutput() { restore(); }

  // Ends the capture before reading, so later output goes to the real standard output.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_.get());
    // An int keeps EOF distinct from a byte of value 255.
    for (int c; (c = std::fgetc(file_.get())) != EOF;) out.push_back(static_cast<char>(c));
    return out;
  }

 private:
  void restore() {
    // Makes a second call harmless: the destructor calls this again after text().
    if (!saved_) return;
    // Must precede the dup2, or captured text still in the buffer would escape to the real output.
    std::fflush(stdout);
    ::dup2(saved_.get(), STDOUT_FILENO);
    saved_.reset();
  }

  std::unique_ptr<FILE, int (*)(FILE*)> file_;
  FileDescriptor saved_;
};

struct Outcome {
  // Empty when the action returned normally; exceptions other than TovelError pass through to the
  // caller.
  std::optional<TovelErrorCode> error;
  std::string printed;
};

// Runs the action with the diagnostics switch at the given value (nullptr: unset) and
// keeps the TovelError it threw and what it printed.
inline Outcome runWithDiagnostics(const std::function<void()>& action, const char* switchValue = "1") {
  const ScopedEnvironment diagnostics(PairingStore::diagnosticsVariable, switchValue);
  CapturedOutput output;
  Outcome outcome;
  try {
    action();
  } catch (const TovelError& error) {
    outcome.error = error.errorCase();
  }
  outcome.printed = output.text();
  return outcome;
}


inline std::string ledgerText(const PairingLedger& ledger) { return encodeJson(ledger.toJson()); }

class PairingStoreTest : public ::testing::Test {
 protected:
  fs::path ledgerPath() const { return root / "pairings.json"; }
  fs::path lockPath() const { return root / "ledger.lock"; }

  // The ledger as a file of the store, written behind the store's back.
  void writeLedgerFile(const PairingLedger& ledger) {
    // This short-lived store is there only to create the root directory.
    PairingStore store(root);
    testsupport::writeFileText(ledgerPath(), ledgerText(ledger));
  }

  // Must be declared before root, whose initialiser uses it.
  testsupport::TemporaryDirectory temporary;
  fs::path root = temporary.path() / "Client";
  const TestPairing shop1{1};
  const TestPairing shop2{2};
};

}  // namespace tovel::storetest
