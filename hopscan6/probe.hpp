// The probe: its payload, sending it, waiting for a message, elapsed time.
#pragma once

#include <netinet/in.h>
#include <sys/time.h>

#include <cstdint>
#include <ctime>
#include <optional>

#include "state.hpp"

namespace hopscan6 {

send_report emit_probe(std::uint32_t probe_no, int hop_limit);
// The same to a destination of its own: -M gives each flow its port and
// flow label.
send_report emit_probe(std::uint32_t probe_no, int hop_limit, const sockaddr_in6& destination);
// Tells what went wrong with a send, in the probe's place on its line;
// false when the run must end (a refused hop limit, a failed write).
bool tell_send_report(const send_report& report);
int await_reply(int fd, sockaddr_in6& sender, const timespec& deadline, reply_arrival& arrival);
// The same wait, also ended, with `woken` set and 0, when wakeup_fd (-1:
// none) becomes readable first; without an end when deadline is null.
int await_reply_or_wakeup(int fd, int wakeup_fd, sockaddr_in6& sender, const timespec* deadline,
                          reply_arrival& arrival, bool& woken);
// An ordinary user's Echo Requests keep their pace, whichever loop sends
// them: when the next may go out, nothing if now or if they are not paced;
// and the note of a probe sent at `at` (monotonic).
std::optional<timespec> next_send_time(const timespec& now);
void note_probe_sent(const timespec& at);
double elapsed_ms(const timeval& sent, const timeval& received);
timespec monotonic_now();
bool is_past(const timespec& deadline, const timespec& now);

}  // namespace hopscan6
