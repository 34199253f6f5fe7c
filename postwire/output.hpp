// The standard streams: descriptors 0 to 2 made safe before anything else
// is opened, and the check that what went to standard output arrived.
#pragma once

namespace postwire {

// Opens each closed one of descriptors 0 to 2 on /dev/null: input and
// output for reading, diagnostics for writing. True when standard input was
// closed. Ends the run with status 1 when /dev/null cannot be opened.
bool fill_standard_descriptors();

// Flushes standard output; false, after "postwire: writing standard
// output: REASON" on standard error, when a write to it failed.
bool flush_output();

}  // namespace postwire
