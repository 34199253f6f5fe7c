// -j: the trace as one JSON document on standard output.
#include "json_report.hpp"

#include <cstring>

#include "output.hpp"
#include "probe.hpp"
#include "reply.hpp"
#include "settings.hpp"

namespace hopscan6 {

namespace {

bool hop_open = false;
bool first_hop = true;
bool first_probe = true;
char error_text[256] = "";
// The responder last looked up on this hop, and its name: as on the text
// line, each responder costs one lookup per hop, not one per probe.
in6_addr last_looked_up{};
std::array<char, name_buf_size> last_name{};

// The length of the UTF-8 sequence at s (at most n bytes), 0 if none.
std::size_t utf8_sequence(const unsigned char* s, std::size_t n)
{
    unsigned char c = s[0];
    std::size_t len;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0)
            low = 0xa0;  // no overlong forms
        if (c == 0xed)
            high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0)
            low = 0x90;
        if (c == 0xf4)
            high = 0x8f;  // nothing beyond U+10FFFF
    } else {
        return 0;
    }
    if (n < len || s[1] < low || s[1] > high)
        return 0;
    for (std::size_t i = 2; i < len; ++i)
        if (s[i] < 0x80 || s[i] > 0xbf)
            return 0;
    return len;
}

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

}  // namespace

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
    print_to(stdout, "%s\n  {\"hop\": %d, \"probes\": [", first_hop ? "" : ",", hop);
    first_hop = false;
    first_probe = true;
    hop_open = true;
    last_name[0] = '\0';
}

void json_probe(const probe_record& p)
{
    print_to(stdout, "%s{", first_probe ? "" : ", ");
    first_probe = false;
    if (p.phase == probe_phase::answered) {
        std::array<char, numeric_buf_size> numeric{};
        numeric_address(p.responder.sin6_addr, numeric);
        print_to(stdout, "\"address\": \"%s\", ", numeric.data());
        if (!settings.numeric_only) {
            if (last_name[0] == '\0' ||
                std::memcmp(&last_looked_up, &p.responder.sin6_addr, sizeof last_looked_up) != 0) {
                std::snprintf(last_name.data(), last_name.size(), "%s",
                              responder_name(p.responder, numeric));
                last_looked_up = p.responder.sin6_addr;
            }
            print_to(stdout, "\"name\": ");
            json_string(stdout, last_name.data());
            print_to(stdout, ", ");
        }
        print_to(stdout, "\"rtt_ms\": %g", elapsed_ms(p.sent, p.received));
        if (const char* mark = mark_letter(p.verdict))
            print_to(stdout, ", \"mark\": \"%s\"", mark);
    } else {
        print_to(stdout, "\"rtt_ms\": null");
    }
    if (!p.sending.complete && !p.sending.hop_limit_refused) {
        print_to(stdout, ", \"sent_bytes\": %ld", p.sending.result);
        if (p.sending.result < 0) {
            print_to(stdout, ", \"send_error\": ");
            json_string(stdout, std::strerror(p.sending.error));
        }
    }
    print_to(stdout, "}");
}

void json_hop_end()
{
    print_to(stdout, "]}");
    hop_open = false;
}

void json_note_error(const char* what, int error)
{
    std::snprintf(error_text, sizeof error_text, "%s: %s", what, std::strerror(error));
}

void json_end(bool reached, int probes_sent)
{
    if (hop_open)
        json_hop_end();
    print_to(stdout, "\n ],\n \"reached\": %s", reached ? "true" : "false");
    if (probes_sent >= 0)
        print_to(stdout, ",\n \"probes_sent\": %d", probes_sent);
    if (error_text[0] != '\0') {
        print_to(stdout, ",\n \"error\": ");
        json_string(stdout, error_text);
    }
    print_to(stdout, "}\n");
}

}  // namespace hopscan6
