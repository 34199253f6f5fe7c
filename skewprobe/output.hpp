// The standard streams: descriptors 0 to 2 made safe before the raw socket
// is opened, and the check that the report was written.
#pragma once

namespace skewprobe {

// Opens each standard descriptor the caller left closed on /dev/null:
// input and output for reading, diagnostics for writing. Ends the run with
// status 1 when /dev/null cannot be opened.
void open_standard_descriptors();

// Ends the run after the report: status 0, or status 1 and "skewprobe:
// writing standard output: REASON" when any write to standard output failed.
[[noreturn]] void finish_output();

}  // namespace skewprobe
