#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TovelMac/Runtime/Task.h"

namespace tovel {

class AppObserver;

// The program's entry: the command line, read once, chooses a picture of the window
// with sample data, the connection report, or the windowed application.
struct TovelMain {
  enum class Mode { snapshotLight, snapshotDark, connectionReport, window };

  TovelMain() = delete;

  // Whole arguments compared exactly (element 0 is the program); anything that is not
  // exactly one of the two command lines is the window, without a message.
  static Mode modeOf(const std::vector<std::string>& arguments);

  // The process's exit status. The observer watches the windowed application (tests
  // of the whole program only).
  static int main(int argc, char** argv, std::shared_ptr<AppObserver> observer = nullptr);

  // Report mode's body: the report of a fresh tunnel client and one newline on
  // standard output.
  static co::Task<void> printConnectionReport();

  // The preview at 820x600 points, drawn at scale 2 into a PNG file; exit status 0, or
  // 1 for any failure, printing nothing either way.
  static int snapshot(bool dark, const std::string& path);
};

}  // namespace tovel
