// Options and the data-size operand.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "command_line.hpp"
#include "output.hpp"
#include "settings.hpp"
#include "state.hpp"

namespace hopscan6 {

namespace {
// The leading "+" stops at the first operand: what follows the host is an
// operand too, even when it starts with "-".
constexpr const char option_letters[] = "+a:dIjMm:nN:p:q:rs:t:w:vi:g:V";
constexpr const char version_tag[] = "021109";
constexpr double max_alpha = 0.5;
}  // namespace

void print_usage(std::FILE* err)
{
    // Pinned: scripts read this text.
    std::fputs("Usage: hopscan6 [-dIjMnrvV] [-a alpha] [-m max_ttl] [-N inflight] [-p port#] "
               "[-q nqueries]\n"
               "\t[-s src_addr] [-t tos] [-w wait] host [data size]\n",
               err);
}

// Leading blanks and a sign, then digits up to the first other character;
// no digits reads as 0. Values beyond an int are held at its limits.
int read_number(const char* text)
{
    long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Read like read_number, but the value is kept modulo 2^16 as the digits
// go by, so that the low 16 bits are those of the number as written,
// however long.
std::uint16_t read_port(const char* text)
{
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    unsigned value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = (value * 10u + static_cast<unsigned>(*text - '0')) & 0xffffu;
    if (negative)
        value = (0x10000u - value) & 0xffffu;
    return static_cast<std::uint16_t>(value);
}

// The whole text must be a number strictly between 0 and 0.5: beyond it
// the bound no longer means a small chance of missing a next hop.
std::optional<double> read_alpha(const char* text)
{
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v > 0.0 && v < max_alpha))
        return std::nullopt;
    return v;
}

std::optional<exit_status> parse_options(int argc, char** argv, std::FILE* out, std::FILE* err)
{
    optind = 0;  // start afresh: glibc then also resets its own scan state
    int ch;
    while ((ch = getopt(argc, argv, option_letters)) != -1) {
        switch (ch) {
        case 'a':
            if (std::optional<double> alpha = read_alpha(optarg)) {
                settings.alpha = *alpha;
                break;
            }
            std::fputs("hopscan: alpha must be >0 and <0.5.\n", err);
            return exit_status::failure;
        case 'd':
            settings.sock_debug = true;
            break;
        case 'I':
            settings.method = probe_method::echo;
            break;
        case 'j':
            settings.json = true;
            break;
        case 'g':
            // Pinned: scripts read this text.
            std::fputs("Sorry, rthdr is not yet supported\n", err);
            break;
        case 'i':
            settings.device_name = optarg;
            break;
        case 'M':
            settings.multipath = settings.multipath == multipath_method::none
                                     ? multipath_method::lite
                                     : multipath_method::full;
            break;
        case 'm':
            settings.max_ttl = read_number(optarg);
            if (settings.max_ttl <= 1) {
                // Pinned: scripts read this text.
                std::fputs("hopscan: max ttl must be >1.\n", err);
                return exit_status::failure;
            }
            break;
        case 'n':
            settings.numeric_only = true;
            break;
        case 'N':
            settings.max_in_flight = read_number(optarg);
            if (settings.max_in_flight < 1 || settings.max_in_flight > max_in_flight_limit) {
                // Pinned: scripts read this text.
                std::fprintf(err, "hopscan: probes in flight must be 1 to %d.\n",
                             max_in_flight_limit);
                return exit_status::failure;
            }
            break;
        case 'p':
            settings.port = read_port(optarg);
            if (settings.port == 0) {
                // Pinned: scripts read this text.
                std::fputs("hopscan: port must be >0.\n", err);
                return exit_status::failure;
            }
            break;
        case 'q':
            settings.nprobes = read_number(optarg);
            if (settings.nprobes <= 0) {
                // Pinned: scripts read this text.
                std::fputs("hopscan: nprobes must be >0.\n", err);
                return exit_status::failure;
            }
            break;
        case 'r':
            settings.bypass_routing = true;
            break;
        case 's':
            settings.src_addr = optarg;
            break;
        case 'v':
            ++settings.verbosity;
            break;
        case 'w':
            settings.wait_secs = read_number(optarg);
            if (settings.wait_secs <= 1) {
                // Pinned: scripts read this text.
                std::fputs("hopscan: wait must be >1 sec.\n", err);
                return exit_status::failure;
            }
            break;
        case 'V':
            // Pinned: scripts read this text.
            print_to(out, "hopscan6 utility, netpulse-ss%s\n", version_tag);
            return exit_status::ok;
        case 't':  // type of service is not offered for IPv6
        default:
            print_usage(err);
            return exit_status::failure;
        }
    }
    // Whichever of -I and -q came first. An ordinary user could send no
    // Echo Request at all without the privilege of the installation.
    if (settings.method == probe_method::echo && settings.ordinary_user &&
        settings.nprobes > ordinary_echo_nprobes) {
        // Pinned: scripts read this text.
        std::fprintf(err, "hopscan: nprobes must be <=%d with -I unless run by root.\n",
                     ordinary_echo_nprobes);
        return exit_status::failure;
    }
    if (optind >= argc) {
        print_usage(err);
        return exit_status::failure;
    }
    return std::nullopt;
}

std::optional<exit_status> read_data_size(const char* operand, std::FILE* err)
{
    if (operand) {
        settings.data_size = read_number(operand);
        if (settings.data_size >= 0 && settings.data_size < min_data_size)
            settings.data_size = min_data_size;
    }
    if (settings.data_size < min_data_size || settings.data_size >= data_size_limit) {
        // Pinned: scripts read this text.
        std::fprintf(err, "hopscan: packet size must be %d <= s < %d.\n", min_data_size,
                     data_size_limit);
        return exit_status::failure;
    }
    return std::nullopt;
}

}  // namespace hopscan6
