// -j: the trace as one JSON document on standard output, written as the
// probes settle, in the order of the hop lines.
#pragma once

#include <cstdio>

#include "state.hpp"
#include "verdict.hpp"

namespace hopscan6 {

// The destination, source and options: once the set-up is done.
void json_begin();
void json_hop_begin(int hop);
// `name`: the responder's, as the resolver gave it (nullptr: none).
void json_probe(const probe_record& p, const char* name);
void json_hop_end();
// Why the trace ended early, for the document's end; `error` is an errno.
void json_note_error(const char* what, int error);
// With -M, `probes_sent` counts every probe of the discovery.
void json_end(bool reached, int probes_sent = -1);
// A JSON string: quotes, backslashes and control characters escaped, and
// bytes that are no UTF-8 as U+FFFD, so that any name gives valid JSON.
void json_string(std::FILE* f, const char* text);
// The letter -j gives a mark (!N, !S, !H), or null for none.
const char* mark_letter(verdict v);
// A probe's failed or short send, as the fields that follow its others.
void json_send_failure(const send_report& sending);

}  // namespace hopscan6
