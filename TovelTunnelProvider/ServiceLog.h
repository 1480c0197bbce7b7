#pragma once

namespace tovel::provider {

// One line of the service's log, on standard error. The journal names the program on
// every line itself, so under it (JOURNAL_STREAM names standard error) the line carries
// no name of its own; elsewhere it begins with the program's name.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tovel::provider
