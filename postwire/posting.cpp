// postwire: posts one news article, read from standard input or from the
// file named after the options, to the news server with NNTP POST.
#include "article.hpp"
#include "clientlib.hpp"
#include "netrc.hpp"
#include "sender.hpp"

#include <limits.h>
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

[[noreturn]] void quit_and_exit(int status) {
  server_quit();
  std::exit(status);
}

// The poster's entry, by login name first, else by real user id.
const passwd* find_poster_entry() {
  if (const char* login = getlogin(); login != nullptr) {
    if (const passwd* entry = getpwnam(login); entry != nullptr) return entry;
  }
  return getpwuid(getuid());
}

// The Path, From and Originator lines need a login name: without a password
// entry no article goes out with an empty one.
void require_password_entries() {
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

// Options (anything starting with "-") are skipped; the first other
// argument names the article file.
void take_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    if (std::freopen(argv[i], "r", stdin) == nullptr) {
      std::perror(argv[i]);
      std::exit(1);
    }
    return;
  }
}

const char* find_server_name() {
  if (const char* name = lookup_server_name(server_file); name != nullptr) return name;
  if (std::getenv("NNTPSERVER") != nullptr) {
    std::fprintf(stderr, "postwire: NNTPSERVER is longer than %zu characters; it can't name a news server.\n",
                 server_name_size - 1);
  } else {
    std::fprintf(stderr, "Can't get the name of the news server from %s.\n", server_file);
    std::fputs("Either fix this file, or put NNTPSERVER in your enviroment.\n", stderr);
  }
  std::exit(1);
}

// The lines added at the end of the header part: Path unless the article
// has one, then From, or Originator when the article has its own From.
void write_generated_lines(FILE* out, bool path_seen, bool from_seen) {
  if (!path_seen) write_sender_header(sender_path_line);
  if (!from_seen)
    write_sender_header(sender_from_line);
  else
    std::fprintf(out, "Originator: %s@%s\r\n", poster_login, local_host);
}

// Reads one reply line; the rest of an over-long one is not taken for the
// next reply.
void read_reply(std::array<char, reply_size>& reply) {
  server_read_line(reply.data(), reply.size());
  server_skip_rest_of_line();
}

bool reply_is(const std::array<char, reply_size>& reply, int code) {
  return std::atoi(reply.data()) == code;
}

[[noreturn]] void login_failed(const char* name, const std::array<char, reply_size>& reply) {
  server_quit();
  std::fprintf(stderr, "postwire: login to the %s news server failed: %s\n", name, reply.data());
  std::exit(1);
}

// Logs in with AUTHINFO USER and PASS after POST got 480. False when
// ~/.netrc has no login for the server; a refused login ends the run.
bool log_in(const char* name) {
  const passwd* user = getpwuid(getuid());
  if (user == nullptr || user->pw_dir == nullptr) return false;
  std::array<char, PATH_MAX> path{};
  const int length = std::snprintf(path.data(), path.size(), "%s/%s", user->pw_dir, netrc_name);
  if (length < 0 || static_cast<std::size_t>(length) >= path.size()) return false;
  credentials login;
  if (find_credentials(path.data(), name, login) != netrc_found) return false;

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
  if (!reply_is(reply, login_accepted)) login_failed(name, reply);
  return true;
}

// The code at the start of a reply; 0 when it has none.
int reply_code(const char* reply) { return std::atoi(reply); }

// Prints the text of a 441 reply, every backslash as a line feed.
void print_refusal_text(const char* reply) {
  if (std::strlen(reply) < 4) return;
  for (const char* p = reply + 4; *p != '\0'; ++p) std::putchar(*p == '\\' ? '\n' : *p);
}

int run(int argc, char** argv) {
  // A server that hangs up in the middle of an article must end the run
  // with the remote-error verdict and status 1, not kill it on the next write.
  std::signal(SIGPIPE, SIG_IGN);
  require_password_entries();
  take_arguments(argc, argv);
  local_host_name();
  const char* name = find_server_name();

  const int greeting = server_init(name);
  if (greeting < 0) {
    std::printf("Couldn't connect to %s news server, try again later.\n", name);
    std::exit(1);
  }
  if (check_greeting(greeting, name) < 0 || greeting == greeting_no_posting) quit_and_exit(1);

  std::array<char, reply_size> reply{};
  server_send_line("POST");
  read_reply(reply);
  // A server that wants a login gets the one in ~/.netrc, and POST again.
  if (reply_is(reply, login_required) && log_in(name)) {
    server_send_line("POST");
    read_reply(reply);
  }
  if (reply[0] != '3') {
    if (reply_code(reply.data()) == posting_not_allowed) {
      server_quit();
      std::fputs("Sorry, you can't post from this machine.\n", stderr);
      std::exit(1);
    }
    server_quit();
    std::fprintf(stderr, "Remote error: %s\n", reply.data());
    std::exit(1);
  }

  // Large reads and writes: the article streams through with few system calls.
  static std::array<char, article_block_size> block;
  if (send_article(fileno(stdin), block, server_out, write_generated_lines) < 0) {
    // A cut article must not be ended as if it were whole.
    std::perror("postwire: reading the article");
    server_abandon();
    std::exit(1);
  }
  add_signature();
  std::fputs(".\r\n", server_out);
  std::fflush(server_out);

  server_read_line(reply.data(), reply.size());
  if (reply[0] == '2') quit_and_exit(0);
  server_quit();
  if (reply_code(reply.data()) == posting_failed) {
    std::puts("Article not accepted by server; not posted.");
    print_refusal_text(reply.data());
    std::exit(1);
  }
  std::fprintf(stderr, "Remote error: %s\n", reply.data());
  std::exit(1);
}

}  // namespace
}  // namespace postwire

int main(int argc, char** argv) { return postwire::run(argc, argv); }
