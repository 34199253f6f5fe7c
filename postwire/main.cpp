// postwire: posts one news article, read from standard input or from the
// file named after the options, to the news server with NNTP POST.
#include "article.hpp"
#include "connection.hpp"
#include "conversation.hpp"
#include "login.hpp"
#include "output.hpp"
#include "reply.hpp"
#include "sender_headers.hpp"
#include "server_name.hpp"
#include "server_url.hpp"
#include "signature.hpp"

#include <pwd.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace postwire {
namespace {

constexpr const char server_file[] = "/etc/nntpserver";

// Reply codes the driver acts on.
constexpr int posting_not_allowed = 440;
constexpr int posting_failed = 441;
constexpr int login_required = 480;
// The first digit of a go-ahead to POST, and of an accepted article.
constexpr char go_ahead_digit = '3';
constexpr char accepted_digit = '2';
// A 441 reply's own text begins after its code and one separator.
constexpr std::size_t refusal_text_offset = 4;

// The statuses the program ends with.
constexpr int status_posted = 0;
constexpr int status_failed = 1;

using reply_buffer = std::array<char, reply_size>;

// The run's state, one record made by run() and passed where it is used.
struct run_state {
    server_connection server;
    article_sender article;
    // Large reads and writes: the article streams through with few system
    // calls.
    std::array<char, article_block_size> block{};
    server_name_buffer server_name{};
    server_address address{};
    local_host_buffer local_host{};
    // The poster's login name, kept apart from the password entry: later
    // look-ups of the password database may reuse the storage that the
    // entry points into.
    const char* poster_login = nullptr;
};

[[noreturn]] void quit_and_exit(server_connection& server, int status)
{
    server_quit(server);
    std::exit(status);
}

// The poster's entry, by login name first, else by real user id.
const passwd* find_poster_entry()
{
    if (const char* login = getlogin(); login != nullptr) {
        if (const passwd* entry = getpwnam(login); entry != nullptr)
            return entry;
    }
    return getpwuid(getuid());
}

// The Path, From and Originator lines need a login name: without a password
// entry no article goes out with an empty one.
void require_password_entries(run_state& run)
{
    const passwd* poster_entry = find_poster_entry();
    if (poster_entry == nullptr || getpwuid(getuid()) == nullptr) {
        std::fprintf(stderr, "postwire: no password entry for user id %u; can't name the poster.\n",
                     static_cast<unsigned>(getuid()));
        std::exit(status_failed);
    }
    run.poster_login = strdup(poster_entry->pw_name);
    if (run.poster_login == nullptr) {
        std::perror("postwire");
        std::exit(status_failed);
    }
}

// Options (anything starting with "-") are skipped; the first other
// argument names the article file. True when a file replaced standard input.
bool take_arguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-')
            continue;
        if (std::freopen(argv[i], "r", stdin) == nullptr) {
            std::perror(argv[i]);  // Pinned: the file's name and the reason.
            std::exit(status_failed);
        }
        return true;
    }
    return false;
}

// The server as named: a bare name, or the nntp:// and nntps:// forms,
// which a build without TLS refuses.
void read_server_name(const char* name, server_address& server)
{
    const url_result got = parse_server_url(name, server);
    if (got != url_result::ok) {
        std::fputs("postwire: the news server ", stderr);
        show_server_text(stderr, name, false);
        std::fprintf(stderr, " can't be reached: %s.\n", url_problem(got));
        std::exit(status_failed);
    }
    if (!POSTWIRE_TLS && server.form != server_form::bare) {
        std::fputs("postwire: this postwire was built without TLS; it can't reach ", stderr);
        show_server_text(stderr, name, false);
        std::fputs(".\n", stderr);
        std::exit(status_failed);
    }
}

const char* find_server_name(server_name_buffer& buffer)
{
    if (const char* name = lookup_server_name(server_file, buffer); name != nullptr)
        return name;
    if (std::getenv("NNTPSERVER") != nullptr) {
        std::fprintf(
            stderr,
            "postwire: NNTPSERVER is longer than %zu characters; it can't name a news server.\n",
            server_name_size - 1);
    } else {
        // Words users and scripts have always read, the typo included.
        std::fprintf(stderr, "Can't get the name of the news server from %s.\n", server_file);
        std::fputs("Either fix this file, or put NNTPSERVER in your enviroment.\n", stderr);
    }
    std::exit(status_failed);
}

// The lines added at the end of the header part: Path unless the article
// has one, then From, or Originator when the article has its own From.
bool write_generated_lines(void* context, bool path_seen, bool from_seen)
{
    run_state& run = *static_cast<run_state*>(context);
    if (!path_seen)
        write_sender_header(run.server.server_out, sender_line::path, run.local_host.data());
    if (!from_seen)
        write_sender_header(run.server.server_out, sender_line::from, run.local_host.data());
    else
        write_originator_line(run.server.server_out, run.poster_login, run.local_host.data());
    return server_flush(run.server);
}

// The article's own bytes, straight onto the connection.
bool write_article_bytes(void* context, const char* data, std::size_t size)
{
    return server_write(static_cast<run_state*>(context)->server, data, size);
}

// Reads one reply line; the rest of an over-long one is not taken for the
// next reply. A reply that never ends, or never comes whole, has been
// reported: the run ends here, with QUIT if the connection takes it. A
// closed connection leaves the reply empty.
void read_reply(server_connection& server, reply_buffer& reply)
{
    const read_result got = server_read_reply(server, reply.data(), reply.size());
    if (got == read_result::timed_out || got == read_result::too_long) {
        server_give_up(server);
        std::exit(status_failed);
    }
}

// Pinned: "Remote error: " and the reply, as scripts read them.
[[noreturn]] void remote_error(const reply_buffer& reply)
{
    std::fputs("Remote error: ", stderr);
    show_server_text(stderr, reply.data(), false);
    std::fputc('\n', stderr);
    std::exit(status_failed);
}

// Ends a failed run whose last words went to standard output: their loss
// is told as well.
[[noreturn]] void fail_after_output()
{
    static_cast<void>(flush_output());
    std::exit(status_failed);
}

// Prints the text of a 441 reply, every backslash as a line feed.
void print_refusal_text(const char* reply)
{
    if (std::strlen(reply) < refusal_text_offset)
        return;
    show_server_text(stdout, reply + refusal_text_offset, true);
}

// Ends a run whose article can't be finished: the server must not take
// what it got for a whole article.
[[noreturn]] void abandon_article(server_connection& server)
{
    server_abandon(server);
    std::exit(status_failed);
}

// Offers the article with POST; a server that wants a login gets the one
// in ~/.netrc, and POST again. Ends the run unless the server says go ahead.
void offer_article(server_connection& server, const char* name, bool clear_login_allowed)
{
    reply_buffer reply{};
    server_send_line(server, "POST");
    read_reply(server, reply);
    if (reply_code(reply.data()) == login_required) {
        switch (log_in(server, name, clear_login_allowed)) {
        case login_result::logged_in:
            server_send_line(server, "POST");
            read_reply(server, reply);
            break;
        case login_result::no_login:
            break;
        case login_result::refused:
        case login_result::in_clear:
            quit_and_exit(server, status_failed);
        case login_result::failed:
            server_give_up(server);
            std::exit(status_failed);
        }
    }
    if (reply[0] == go_ahead_digit)
        return;
    server_quit(server);
    if (reply_code(reply.data()) == posting_not_allowed) {
        std::fputs("Sorry, you can't post from this machine.\n", stderr);  // words kept
        std::exit(status_failed);
    }
    remote_error(reply);
}

// Sends the article, the signature and the end-of-article line.
void send_whole_article(run_state& run, const char* name)
{
    server_connection& server = run.server;
    const article_output output{write_article_bytes, write_generated_lines, &run};
    switch (send_article(run.article, fileno(stdin), run.block, output)) {
    case send_result::done:
        break;
    case send_result::read_failed:
        std::perror("postwire: reading the article");
        abandon_article(server);
    case send_result::write_failed:
    case send_result::refused:
        abandon_article(server);
    }
    add_signature(server.server_out);
    // Anything the server said while the article was still going out is no
    // verdict on it: the article is left unfinished.
    switch (server_early_reply(server)) {
    case early_reply::none:
        break;
    case early_reply::reply:
        std::fprintf(
            stderr,
            "postwire: the %s news server replied before the end of the article; giving up.\n",
            name);
        abandon_article(server);
    case early_reply::closed:
        std::fprintf(
            stderr,
            "postwire: the %s news server closed the connection before the end of the article.\n",
            name);
        abandon_article(server);
    }
    std::fputs(".\r\n", server.server_out);
    if (!server_flush(server))
        abandon_article(server);
}

// Turns the server's reply to the finished article into the exit status.
[[noreturn]] void report_verdict(server_connection& server)
{
    reply_buffer reply{};
    read_reply(server, reply);
    if (reply[0] == accepted_digit)
        quit_and_exit(server, status_posted);
    server_quit(server);
    if (reply_code(reply.data()) == posting_failed) {
        std::puts("Article not accepted by server; not posted.");  // words kept
        print_refusal_text(reply.data());
        fail_after_output();
    }
    remote_error(reply);
}

[[noreturn]] void run(int argc, char** argv)
{
    // Static for its size; nothing in it is destroyed before the exit's
    // flush of the server's stream, whose cookie points into it.
    static run_state run;
    server_connection& server = run.server;
    const bool input_closed = fill_standard_descriptors();
    // A server that hangs up in the middle of an article must end the run
    // with a message and status 1, not kill it on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    require_password_entries(run);
    if (!take_arguments(argc, argv) && input_closed) {
        std::fputs("postwire: standard input is closed; there is no article to post.\n", stderr);
        std::exit(status_failed);
    }
    local_host_name(run.local_host);
    read_server_name(find_server_name(run.server_name), run.address);
    // The host alone names the server in the messages and in ~/.netrc.
    const char* name = run.address.host.data();

    int greeting = 0;
    switch (server_init(server, run.address, greeting)) {
    case init_result::greeted:
        break;
    case init_result::no_connection:
        // Pinned: the words scripts read.
        std::printf("Couldn't connect to %s news server, try again later.\n", name);
        fail_after_output();
    case init_result::failed:
        server_give_up(server);
        std::exit(status_failed);
    }
    if (check_greeting(greeting, name) == greeting_verdict::refused ||
        greeting == greeting_no_posting)
        quit_and_exit(server, status_failed);
    if (run.address.form != server_form::bare) {
        switch (server_open_session(server, run.address)) {
        case session_result::ready:
            break;
        case session_result::refused:
            quit_and_exit(server, status_failed);
        case session_result::failed:
            server_give_up(server);
            std::exit(status_failed);
        case session_result::broken:
            std::exit(status_failed);
        }
    }

    // A bare name logs in as it always has; a server named nntp:// or
    // nntps:// gets no password in clear.
    offer_article(server, name, run.address.form == server_form::bare);
    send_whole_article(run, name);
    report_verdict(server);
}

}  // namespace
}  // namespace postwire

int main(int argc, char** argv)
{
    postwire::run(argc, argv);
}
