#pragma once

#include <string_view>

// Looks into every heap block that free() releases while armed, for a text that must
// have been overwritten first. Everything ends in free: operator delete, g_free, ICU's
// and GTK's releases, so a toolkit's copy is seen as well as our own. Linking
// ReleasedHeapScan.cpp replaces free for the program, except in sanitizer builds,
// whose allocator owns free: there available() is false.
namespace tovel::testsupport::releasedheap {

bool available();
// At most 64 bytes; copied.
void arm(std::string_view needle);
// Stops looking; returns how many released blocks held the text.
int disarm();

}  // namespace tovel::testsupport::releasedheap
