// The standard streams: descriptors 0 to 2 made safe, writes of the trace
// kept track of, and the end of the run.
#pragma once

#include <cstdio>

#include "exit_status.hpp"

namespace hopscan6 {

// Descriptors 0 to 2 opened on /dev/null where closed, before any socket.
exit_status open_standard_descriptors();
// A write to standard output (or a stream standing in for it in tests);
// the error of the first one that failed is kept.
void print_to(std::FILE* f, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Flushes standard output: false once any write of it has failed.
bool flush_output();
// Ends the run: status 1, and a message naming the failure, if standard
// output could not be written.
[[noreturn]] void finish(exit_status status);

}  // namespace hopscan6
