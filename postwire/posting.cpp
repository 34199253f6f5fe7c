// postwire: posts one news article, read from standard input or from the
// file named after the options, to the news server with NNTP POST.
#include "article.hpp"
#include "clientlib.hpp"
#include "netrc.hpp"
#include "sender.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace postwire {
namespace {

constexpr const char server_file[] = "/etc/nntpserver";
constexpr const char netrc_name[] = ".netrc";
constexpr std::size_t reply_size = 512;

// Reply codes the driver acts on.
constexpr int posting_not_allowed = 440;
constexpr int posting_failed = 441;
constexpr int login_required = 480;
constexpr int login_accepted = 281;
constexpr int password_required = 381;

const passwd* poster_entry = nullptr;
// poster_entry's login name, kept apart: later look-ups of the password
// database may reuse the storage that the entry points into.
const char* poster_login = nullptr;

[[noreturn]] void quit_and_exit(int status)
{
    server_quit();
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
void require_password_entries()
{
    poster_entry = find_poster_entry();
    if (poster_entry == nullptr || getpwuid(getuid()) == nullptr) {
        std::fprintf(stderr, "postwire: no password entry for user id %u; can't name the poster.\n",
                     static_cast<unsigned>(getuid()));
        std::exit(1);
    }
    poster_login = strdup(poster_entry->pw_name);
    if (poster_login == nullptr) {
        std::perror("postwire");
        std::exit(1);
    }
}

// A closed standard descriptor would be taken by the next file or socket
// opened: the server connection would then read the article, or receive
// the program's own messages. Each closed one of 0, 1 and 2 gets
// /dev/null instead, before anything else is opened. True when standard
// input was closed.
bool fill_standard_descriptors()
{
    bool input_closed = false;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (fd == 0)
            input_closed = true;
        // The lowest free descriptor: this one, as those below it are open.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (fcntl(2, F_GETFD) >= 0)
                std::perror("postwire: /dev/null");
            std::exit(1);
        }
    }
    return input_closed;
}

// Options (anything starting with "-") are skipped; the first other
// argument names the article file. True when a file replaced standard input.
bool take_arguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (argv[i][0] == '-')
            continue;
        if (std::freopen(argv[i], "r", stdin) == nullptr) {
            std::perror(argv[i]);
            std::exit(1);
        }
        return true;
    }
    return false;
}

const char* find_server_name()
{
    if (const char* name = lookup_server_name(server_file); name != nullptr)
        return name;
    if (std::getenv("NNTPSERVER") != nullptr) {
        std::fprintf(
            stderr,
            "postwire: NNTPSERVER is longer than %zu characters; it can't name a news server.\n",
            server_name_size - 1);
    } else {
        std::fprintf(stderr, "Can't get the name of the news server from %s.\n", server_file);
        std::fputs("Either fix this file, or put NNTPSERVER in your enviroment.\n", stderr);
    }
    std::exit(1);
}

// The lines added at the end of the header part: Path unless the article
// has one, then From, or Originator when the article has its own From.
bool write_generated_lines(bool path_seen, bool from_seen)
{
    if (!path_seen)
        write_sender_header(sender_path_line);
    if (!from_seen)
        write_sender_header(sender_from_line);
    else
        write_originator_line(server_out, poster_login);
    return server_flush();
}

// Reads one reply line; the rest of an over-long one is not taken for the
// next reply. A reply that never ends, or never comes whole, has been
// reported: the run ends here, with QUIT if the connection takes it. A
// closed connection leaves the reply empty.
void read_reply(std::array<char, reply_size>& reply)
{
    read_result got = server_read_line(reply.data(), reply.size());
    if (got == read_result::line)
        got = server_skip_rest_of_line();
    if (got == read_result::timed_out || got == read_result::too_long) {
        server_give_up();
        std::exit(1);
    }
}

// Writes the server's own text on `out` with every control character and
// DEL shown as a backslash and three octal digits (ESC as \033), so that
// the server can't drive the user's terminal. With `backslash_breaks`,
// a backslash is a line break, as the server means it in a 441 text.
void put_server_text(FILE* out, const char* text, bool backslash_breaks)
{
    for (const char* p = text; *p != '\0'; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (backslash_breaks && byte == '\\')
            std::fputc('\n', out);
        else if (byte < 0x20 || byte == 0x7f)
            std::fprintf(out, "\\%03o", byte);
        else
            std::fputc(byte, out);
    }
}

// "Remote error: " and the reply, as scripts and users have always read it.
[[noreturn]] void remote_error(const std::array<char, reply_size>& reply)
{
    std::fputs("Remote error: ", stderr);
    put_server_text(stderr, reply.data(), false);
    std::fputc('\n', stderr);
    std::exit(1);
}

bool reply_is(const std::array<char, reply_size>& reply, int code)
{
    return std::atoi(reply.data()) == code;
}

[[noreturn]] void login_failed(const char* name, const std::array<char, reply_size>& reply)
{
    server_quit();
    std::fprintf(stderr, "postwire: login to the %s news server failed: ", name);
    put_server_text(stderr, reply.data(), false);
    std::fputc('\n', stderr);
    std::exit(1);
}

// Logs in with AUTHINFO USER and PASS after POST got 480. False when
// ~/.netrc has no login for the server; a refused login ends the run.
bool log_in(const char* name)
{
    const passwd* user = getpwuid(getuid());
    if (user == nullptr || user->pw_dir == nullptr)
        return false;
    std::array<char, PATH_MAX> path{};
    const int length = std::snprintf(path.data(), path.size(), "%s/%s", user->pw_dir, netrc_name);
    if (length < 0 || static_cast<std::size_t>(length) >= path.size())
        return false;
    credentials login;
    if (find_credentials(path.data(), name, login) != netrc_found)
        return false;

    // The command lines are wiped after use: the password is never kept,
    // printed or logged.
    std::array<char, reply_size> command{};
    std::array<char, reply_size> reply{};
    std::snprintf(command.data(), command.size(), "AUTHINFO USER %s", login.login.data());
    server_send_line(command.data());
    read_reply(reply);
    if (reply_is(reply, password_required)) {
        std::snprintf(command.data(), command.size(), "AUTHINFO PASS %s", login.password.data());
        server_send_line(command.data());
        read_reply(reply);
    }
    explicit_bzero(command.data(), command.size());
    forget(login);
    if (!reply_is(reply, login_accepted))
        login_failed(name, reply);
    return true;
}

// The code at the start of a reply; 0 when it has none.
int reply_code(const char* reply)
{
    return std::atoi(reply);
}

// Prints the text of a 441 reply, every backslash as a line feed.
void print_refusal_text(const char* reply)
{
    if (std::strlen(reply) < 4)
        return;
    put_server_text(stdout, reply + 4, true);
}

int run(int argc, char** argv)
{
    const bool input_closed = fill_standard_descriptors();
    // A server that hangs up in the middle of an article must end the run
    // with a message and status 1, not kill it on the next write.
    std::signal(SIGPIPE, SIG_IGN);
    require_password_entries();
    if (!take_arguments(argc, argv) && input_closed) {
        std::fputs("postwire: standard input is closed; there is no article to post.\n", stderr);
        std::exit(1);
    }
    local_host_name();
    const char* name = find_server_name();

    int greeting = 0;
    switch (server_init(name, greeting)) {
    case init_result::greeted:
        break;
    case init_result::no_connection:
        std::printf("Couldn't connect to %s news server, try again later.\n", name);
        std::exit(1);
    case init_result::failed:
        server_give_up();
        std::exit(1);
    }
    if (check_greeting(greeting, name) < 0 || greeting == greeting_no_posting)
        quit_and_exit(1);

    std::array<char, reply_size> reply{};
    server_send_line("POST");
    read_reply(reply);
    // A server that wants a login gets the one in ~/.netrc, and POST again.
    if (reply_is(reply, login_required) && log_in(name)) {
        server_send_line("POST");
        read_reply(reply);
    }
    if (reply[0] != '3') {
        server_quit();
        if (reply_code(reply.data()) == posting_not_allowed) {
            std::fputs("Sorry, you can't post from this machine.\n", stderr);
            std::exit(1);
        }
        remote_error(reply);
    }

    // Large reads and writes: the article streams through with few system calls.
    static std::array<char, article_block_size> block;
    switch (send_article(fileno(stdin), block, server_write, write_generated_lines)) {
    case send_result::done:
        break;
    case send_result::read_failed:
        // A cut article must not be ended as if it were whole.
        std::perror("postwire: reading the article");
        server_abandon();
        std::exit(1);
    case send_result::write_failed:
        server_abandon();
        std::exit(1);
    }
    add_signature();
    // Anything the server said while the article was still going out is no
    // verdict on it: the article is left unfinished.
    switch (server_early_reply()) {
    case early_reply::none:
        break;
    case early_reply::reply:
        std::fprintf(
            stderr,
            "postwire: the %s news server replied before the end of the article; giving up.\n",
            name);
        server_abandon();
        std::exit(1);
    case early_reply::closed:
        std::fprintf(
            stderr,
            "postwire: the %s news server closed the connection before the end of the article.\n",
            name);
        server_abandon();
        std::exit(1);
    }
    std::fputs(".\r\n", server_out);
    if (!server_flush()) {
        server_abandon();
        std::exit(1);
    }

    read_reply(reply);
    if (reply[0] == '2')
        quit_and_exit(0);
    server_quit();
    if (reply_code(reply.data()) == posting_failed) {
        std::puts("Article not accepted by server; not posted.");
        print_refusal_text(reply.data());
        std::exit(1);
    }
    remote_error(reply);
}

}  // namespace
}  // namespace postwire

int main(int argc, char** argv)
{
    return postwire::run(argc, argv);
}
