// postwire: posts one news article, read from standard input or from the
// file named after the options, to the news server with NNTP POST.
#include "clientlib.hpp"
#include "header.hpp"
#include "sender.hpp"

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
// Article lines are read in pieces of at most 511 bytes.
constexpr std::size_t article_line_size = 512;
constexpr std::size_t reply_size = 512;
constexpr std::size_t stream_buffer_size = 64 * 1024;

// Reply codes the driver acts on.
constexpr int posting_not_allowed = 440;
constexpr int posting_failed = 441;

const passwd* poster_entry = nullptr;
// poster_entry's login name, kept apart: later look-ups of the password
// database may reuse the storage that the entry points into.
const char* poster_login = nullptr;

struct header_state {
  bool in_header = true;
  bool header_seen = false;
  bool from_seen = false;
  bool path_seen = false;
};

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

// Sends one text line of `length` bytes with NNTP dot-stuffing.
void send_line(const char* line, std::size_t length) {
  if (line[0] == '.') std::fputc('.', server_out);
  std::fwrite(line, 1, length, server_out);
  std::fputs("\r\n", server_out);
}

// Ends the header part: the generated lines, then the separator line.
void end_header(header_state& state, const char* separator) {
  state.in_header = false;
  if (!state.path_seen) write_sender_header(sender_path_line);
  if (!state.from_seen)
    write_sender_header(sender_from_line);
  else
    std::fprintf(server_out, "Originator: %s@%s\r\n", poster_login, local_host);
  send_line(separator, 0);
}

void send_article() {
  header_state state;
  std::array<char, article_line_size> buffer{};
  char* const line = buffer.data();
  while (std::fgets(line, static_cast<int>(buffer.size()), stdin) != nullptr) {
    std::size_t length = std::strlen(line);
    if (length > 0 && line[length - 1] == '\n') line[--length] = '\0';
    if (!state.in_header) {
      send_line(line, length);
      continue;
    }
    if (header_prefix_equal(line, "From:", 5)) state.header_seen = state.from_seen = true;
    if (header_prefix_equal(line, "Path:", 5)) state.header_seen = state.path_seen = true;
    if (line[0] == '\0') {
      if (state.header_seen) end_header(state, line);
      continue;  // empty lines before the first header are dropped
    }
    if (looks_like_header(line)) {
      state.header_seen = true;
      send_line(line, length);
    }
  }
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
  server_read_line(reply.data(), reply.size());
  server_skip_rest_of_line();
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
  static std::array<char, stream_buffer_size> input_buffer;
  std::setvbuf(stdin, input_buffer.data(), _IOFBF, input_buffer.size());
  send_article();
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
