// -j: the trace as one JSON document on standard output.
#include "json_report.hpp"

#include <cstring>

#include "output.hpp"
#include "probe.hpp"
#include "reply.hpp"
#include "settings.hpp"
#include "visible_text.hpp"

namespace hopscan6 {

namespace {

// Writes the JSON document piece by piece straight to standard output, so nothing is held back for
// a later rewrite. json_begin leaves the "hops" array open, each hop and probe is appended to it
// in call order, and json_end closes what is left. The flags here carry the comma and bracket
// state between those calls, which therefore have to come in that order. An error noted along the
// way waits in error_text until the end.
bool hop_open = false;
bool first_hop = true;
bool first_probe = true;
char error_text[256] = "";

}  // namespace

const char* mark_letter(verdict v)
{
    switch (v) {
    case verdict::no_route:
        return "N";
    case verdict::prohibited:
        return "S";
    case verdict::address_unreachable:
        return "H";
    default:
        return nullptr;
    }
}

// Starts with a comma, so it must follow a field already written in the same object. A short send
// gives only the byte count; a negative result adds the errno text.
void json_send_failure(const send_report& sending)
{
    if (!sending.complete && !sending.hop_limit_refused) {
        print_to(stdout, ", \"sent_bytes\": %ld", sending.result);
        if (sending.result < 0) {
            print_to(stdout, ", \"send_error\": ");
            json_string(stdout, std::strerror(sending.error));
        }
    }
}

void json_string(std::FILE* f, const char* text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    std::size_t n = std::strlen(text);
    print_to(f, "\"");
    for (std::size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c == '"' || c == '\\') {
            print_to(f, "\\%c", c);
            ++i;
        } else if (c < 0x20) {
            print_to(f, "\\u%04x", c);
            ++i;
        } else if (c < 0x80) {
            print_to(f, "%c", c);
            ++i;
        } else if (std::size_t len = utf8_sequence(s + i, n - i)) {
            print_to(f, "%.*s", static_cast<int>(len), text + i);
            i += len;
        } else {
            // One replacement for each bad byte, moving on by one, so that good text right after
            // it is kept.
            print_to(f, "\\ufffd");
            ++i;
        }
    }
    print_to(f, "\"");
}

void json_begin()
{
    std::array<char, numeric_buf_size> buf{};
    print_to(stdout, "{\"destination\": {\"given\": ");
    json_string(stdout, state.target_given ? state.target_given : "");
    print_to(stdout, ", \"name\": ");
    json_string(stdout, state.target_name.data());
    print_to(stdout, ", \"address\": \"%s\"}", numeric_address(state.target.sin6_addr, buf));
    // The buffer can be used again: the line before has already been printed.
    print_to(stdout, ",\n \"source\": \"%s\"", numeric_address(state.source_addr.sin6_addr, buf));
    bool echo = settings.method == probe_method::echo;
    print_to(stdout,
             ",\n \"options\": {\"max_hops\": %d, \"probes_per_hop\": %d, \"wait_seconds\": %d, "
             "\"size\": %d, \"method\": \"%s\", ",
             settings.max_ttl, settings.nprobes, settings.wait_secs, settings.data_size,
             echo ? "icmp" : "udp");
    if (!echo)
        print_to(stdout, "\"port\": %u, ", static_cast<unsigned>(settings.port));
    if (settings.multipath != multipath_method::none)
        print_to(stdout, "\"multipath\": \"%s\", \"alpha\": %g, ",
                 settings.multipath == multipath_method::full ? "full" : "lite", settings.alpha);
    print_to(stdout, "\"in_flight\": %d, \"numeric\": %s},\n \"hops\": [", settings.max_in_flight,
             settings.numeric_only ? "true" : "false");
}

void json_hop_begin(int hop)
{
    // The comma goes before each hop but the first, as it isn't known here whether another will
    // follow.
    print_to(stdout, "%s\n  {\"hop\": %d, \"probes\": [", first_hop ? "" : ",", hop);
    first_hop = false;
    first_probe = true;
    hop_open = true;
}

void json_probe(const probe_record& p, const char* name)
{
    print_to(stdout, "%s{", first_probe ? "" : ", ");
    first_probe = false;
    if (p.phase == probe_phase::answered) {
        std::array<char, numeric_buf_size> numeric{};
        numeric_address(p.responder.sin6_addr, numeric);
        print_to(stdout, "\"address\": \"%s\", ", numeric.data());
        if (!settings.numeric_only) {
            print_to(stdout, "\"name\": ");
            // With no name found, the numeric address stands in, so the field is still a string.
            json_string(stdout, name ? name : numeric.data());
            print_to(stdout, ", ");
        }
        print_to(stdout, "\"rtt_ms\": %g", elapsed_ms(p.sent, p.received));
        if (const char* mark = mark_letter(p.verdict))
            print_to(stdout, ", \"mark\": \"%s\"", mark);
    } else {
        print_to(stdout, "\"rtt_ms\": null");
    }
    json_send_failure(p.sending);
    print_to(stdout, "}");
}

void json_hop_end()
{
    print_to(stdout, "]}");
    hop_open = false;
}

void json_note_error(const char* what, int error)
{
    // A later call replaces the earlier text, and a long one is cut to 255 bytes.
    std::snprintf(error_text, sizeof error_text, "%s: %s", what, std::strerror(error));
}

void json_end(bool reached, int probes_sent)
{
    // A trace that stops in the middle of a hop still gets its brackets closed.
    if (hop_open)
        json_hop_end();
    print_to(stdout, "\n ],\n \"reached\": %s", reached ? "true" : "false");
    // The default of -1 leaves the field out, while a count of 0 is printed.
    if (probes_sent >= 0)
        print_to(stdout, ",\n \"probes_sent\": %d", probes_sent);
    if (error_text[0] != '\0') {
        print_to(stdout, ",\n \"error\": ");
        json_string(stdout, error_text);
    }
    print_to(stdout, "}\n");
}

}  // namespace hopscan6
