// -M's report, written once the discovery is over: until then a later
// hop may still send probes to an earlier one.
#include "multipath_report.hpp"

#include "json_report.hpp"
#include "output.hpp"
#include "probe.hpp"
#include "reply.hpp"
#include "settings.hpp"

namespace hopscan6 {

namespace {

// Meaningful only for an answered probe, since the loop fills both times just before it feeds the
// answer to the discovery; callers check the phase first.
double rtt_of(const mp_probe& p)
{
    return elapsed_ms(p.sent, p.received);
}

// A node keeps the bare address, while show_hop_address is given a socket address; port, flow
// label and scope stay zero.
sockaddr_in6 address_of(const mp_node& n)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = n.address;
    return a;
}

// The last hop probed, or the one whose hop limit was refused.
int last_hop(const multipath_state& mp)
{
    // Stays 0 when no probe was made, and the report's hop loop then runs not once.
    int last = 0;
    for (int i = 0; i < mp.probes; ++i)
        last = std::max(last, mp.probe[i].hop);
    return last;
}

bool shown_link(const mp_link& l)
{
    return l.from != 0;  // the links out of this host are no hop's
}

// A null result stands for -n and is handed on as it is, so callers need no second path.
const char* name_of(const mp_names* names, int n)
{
    return names ? names->name[n].data() : nullptr;
}

// Finishes the line that report_multipath began with the hop number. Responders come in the order
// of their node index, each followed by its own round trips, so answers from different responders
// are not shown in sending order.
void text_hop(const multipath_state& mp, const mp_names* names, int h)
{
    for (int n = 1; n < mp.nodes; ++n) {
        if (mp.node[n].hop != h)
            continue;
        show_hop_address(address_of(mp.node[n]), name_of(names, n));
        for (int i = 0; i < mp.probes; ++i) {
            const mp_probe& p = mp.probe[i];
            if (p.hop != h || p.node != n || p.phase != probe_phase::answered)
                continue;
            print_to(stdout, "  %g ms", rtt_of(p));
            if (const char* mark = mark_letter(p.verdict))
                print_to(stdout, " !%s", mark);
        }
    }
    // A lost probe has no responder to stand beside, so the stars come after all of them; a hop
    // where every probe was lost shows stars alone.
    for (int i = 0; i < mp.probes; ++i)
        if (mp.probe[i].hop == h && mp.probe[i].phase == probe_phase::lost)
            print_to(stdout, " *");
    print_to(stdout, "\n");
}

// Links are grouped by the hop they lead to, starting at 2 because links into hop 1 leave this
// host and are not shown. With h = 2 the prefix reads 1-2.
void text_links(const multipath_state& mp, const mp_names* names)
{
    for (int h = 2; h <= mp_max_hops; ++h) {
        for (int i = 0; i < mp.links; ++i) {
            const mp_link& l = mp.link[i];
            if (!shown_link(l) || mp.node[l.to].hop != h)
                continue;
            print_to(stdout, "%2d-%d ", h - 1, h);
            show_hop_address(address_of(mp.node[l.from]), name_of(names, l.from));
            print_to(stdout, " ->");
            show_hop_address(address_of(mp.node[l.to]), name_of(names, l.to));
            print_to(stdout, "\n");
        }
    }
}

void json_address(const char* key, const mp_node& n)
{
    std::array<char, numeric_buf_size> numeric{};
    print_to(stdout, "\"%s\": \"%s\"", key, numeric_address(n.address, numeric));
}

// The comma goes before every hop but the first, so the list stays valid wherever the report
// stops.
void json_hop(const multipath_state& mp, const mp_names* names, int h, bool first)
{
    print_to(stdout, "%s\n  {\"hop\": %d, \"probes\": [", first ? "" : ",", h);
    const char* sep = "";
    for (int i = 0; i < mp.probes; ++i) {
        const mp_probe& p = mp.probe[i];
        if (p.hop != h)
            continue;
        // The number is the one the probe carried as its sequence number, index plus one, and so
        // runs through the whole trace instead of restarting at each hop.
        print_to(stdout, "%s{\"probe\": %d, \"flow\": %d, ", sep, i + 1, p.flow);
        sep = ", ";
        // The phase guards the node lookup: an unanswered probe's node is -1, which is no index
        // into the table.
        if (p.phase == probe_phase::answered) {
            json_address("address", mp.node[p.node]);
            print_to(stdout, ", \"rtt_ms\": %g", rtt_of(p));
            if (const char* mark = mark_letter(p.verdict))
                print_to(stdout, ", \"mark\": \"%s\"", mark);
        } else {
            print_to(stdout, "\"rtt_ms\": null");
        }
        json_send_failure(p.sending);
        print_to(stdout, "}");
    }
    print_to(stdout, "],\n   \"nodes\": [");
    sep = "";
    for (int n = 1; n < mp.nodes; ++n) {
        if (mp.node[n].hop != h)
            continue;
        print_to(stdout, "%s{", sep);
        sep = ", ";
        json_address("address", mp.node[n]);
        if (names) {
            print_to(stdout, ", \"name\": ");
            json_string(stdout, name_of(names, n));
        }
        print_to(stdout, ", \"rtt_ms\": [");
        const char* comma = "";
        for (int i = 0; i < mp.probes; ++i) {
            const mp_probe& p = mp.probe[i];
            if (p.hop == h && p.node == n && p.phase == probe_phase::answered) {
                print_to(stdout, "%s%g", comma, rtt_of(p));
                comma = ", ";
            }
        }
        print_to(stdout, "]}");
    }
    print_to(stdout, "],\n   \"links\": [");
    sep = "";
    for (int i = 0; i < mp.links; ++i) {
        const mp_link& l = mp.link[i];
        if (!shown_link(l) || mp.node[l.to].hop != h)
            continue;
        print_to(stdout, "%s{", sep);
        sep = ", ";
        json_address("from", mp.node[l.from]);
        print_to(stdout, ", ");
        json_address("to", mp.node[l.to]);
        print_to(stdout, ", \"flows\": [");
        const char* comma = "";
        // Flows are worked out from the routes, as a link keeps only its two ends. A flow counts
        // when it reached both; one lost or unprobed at either hop gives -1 there and matches no
        // link.
        for (int f = 1; f <= mp.flows; ++f) {
            if (node_of(mp, f, h - 1) == l.from && node_of(mp, f, h) == l.to) {
                print_to(stdout, "%s%d", comma, f);
                comma = ", ";
            }
        }
        print_to(stdout, "]}");
    }
    print_to(stdout, "]}");
}

bool reached(const multipath_state& mp)
{
    for (int n = 1; n < mp.nodes; ++n)
        if (mp.node[n].reached)
            return true;
    return false;
}

// A refused probe is also marked lost, so the phase cannot tell it from one that went unanswered;
// the send report can. Of 40 recorded probes with one refused, 39 count.
int probes_sent(const multipath_state& mp)
{
    int sent = 0;
    for (int i = 0; i < mp.probes; ++i)
        sent += mp.probe[i].sending.hop_limit_refused ? 0 : 1;
    return sent;
}

}  // namespace

exit_status report_multipath(const multipath_state& mp, const mp_names* names)
{
    exit_status status = exit_status::ok;
    if (settings.json)
        json_begin();
    int last = last_hop(mp);
    for (int h = 1; h <= last; ++h) {
        if (!settings.json)
            print_to(stdout, "%2d ", h);
        // Without a refusal stop_hop is 257, beyond any hop. The loop below runs even when this is
        // already true, so that the hop's send reports are still told, up to the first that ends
        // the run.
        bool refused = h >= mp.stop_hop;
        for (int i = 0; i < mp.probes; ++i) {
            const mp_probe& p = mp.probe[i];
            if (p.hop == h && !tell_send_report(p.sending)) {
                refused = true;
                break;
            }
        }
        // The hop still gets an entry with empty lists in JSON, and the break, unlike a return,
        // lets the document be closed below. In text, the failure status leaves the links out.
        if (refused) {
            if (settings.json)
                print_to(stdout,
                         "%s\n  {\"hop\": %d, \"probes\": [], \"nodes\": [], \"links\": []}",
                         h == 1 ? "" : ",", h);
            status = exit_status::failure;
            break;
        }
        if (settings.json)
            json_hop(mp, names, h, h == 1);
        else
            text_hop(mp, names, h);
        // Flushed hop by hop, so that output that can no longer be written ends the report at
        // once.
        if (!flush_output())
            return exit_status::failure;
    }
    if (settings.json)
        json_end(reached(mp), probes_sent(mp));
    else if (status == exit_status::ok)
        text_links(mp, names);
    if (!flush_output())
        return exit_status::failure;
    return status;
}

}  // namespace hopscan6
