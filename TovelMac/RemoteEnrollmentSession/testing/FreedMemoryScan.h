#pragma once

#include <string_view>
#include <vector>

// Looks into every block that operator delete releases while armed, for texts that
// must have been wiped before their memory went back (a password, a secret's text).
// Linking FreedMemoryScan.cpp replaces the program's operator new and delete.
namespace tovel::testsupport::freedmemory {

// At most four texts of at most 64 bytes; each is copied.
void arm(const std::vector<std::string_view>& needles);
// Stops looking; returns how many released blocks held one of the texts.
int disarm();

// Memory released on this thread while one lives is not looked into: for fixtures
// that keep copies of what they were sent.
class Pause {
 public:
  Pause();
  ~Pause();
  Pause(const Pause&) = delete;
  Pause& operator=(const Pause&) = delete;
};

}  // namespace tovel::testsupport::freedmemory
