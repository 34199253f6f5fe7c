#include "clientlib.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace postwire {

FILE* server_in = nullptr;
FILE* server_out = nullptr;

namespace {

std::array<char, server_name_size> server_name_buffer{};
constexpr std::size_t out_buffer_size = 64 * 1024;

// The host entry used when the server is named by its dotted address, so
// that no resolver is asked.
std::array<char, server_name_size> numeric_host_name{};
in_addr_t numeric_host_address = 0;
std::array<char*, 2> numeric_host_addresses{};
std::array<char*, 1> numeric_host_aliases{};
hostent numeric_host_entry{};

// Whether the last server_read_line ended on a line feed (or at the end of
// the stream), that is, whether the reply line was read whole.
bool last_line_complete = true;

const hostent* numeric_host(const char* name) {
  if (std::isdigit(static_cast<unsigned char>(name[0])) == 0) return nullptr;
  const in_addr_t address = inet_addr(name);
  if (address == INADDR_NONE) return nullptr;
  std::snprintf(numeric_host_name.data(), numeric_host_name.size(), "%s", name);
  numeric_host_address = address;
  numeric_host_addresses[0] = reinterpret_cast<char*>(&numeric_host_address);
  numeric_host_addresses[1] = nullptr;
  numeric_host_aliases[0] = nullptr;
  numeric_host_entry.h_name = numeric_host_name.data();
  numeric_host_entry.h_aliases = numeric_host_aliases.data();
  numeric_host_entry.h_addrtype = AF_INET;
  numeric_host_entry.h_length = sizeof numeric_host_address;
  numeric_host_entry.h_addr_list = numeric_host_addresses.data();
  return &numeric_host_entry;
}

// Reads up to the end of the current line in `file`.
void skip_line(FILE* file) {
  int c = 0;
  while ((c = std::getc(file)) != EOF && c != '\n') {
  }
}

}  // namespace

const char* lookup_server_name(const char* file) {
  char* const name = server_name_buffer.data();
  if (const char* env = std::getenv("NNTPSERVER"); env != nullptr) {
    if (std::strlen(env) >= server_name_buffer.size()) return nullptr;
    std::snprintf(name, server_name_buffer.size(), "%s", env);
    return name;
  }
  if (file == nullptr) return nullptr;
  FILE* in = std::fopen(file, "r");
  if (in == nullptr) return nullptr;
  const int size = static_cast<int>(server_name_buffer.size());
  while (std::fgets(name, size, in) != nullptr) {
    char* const newline = std::strchr(name, '\n');
    if (name[0] == '\n' || name[0] == '#') {
      // A comment longer than the buffer is skipped whole, not taken up
      // again in the middle as a name.
      if (newline == nullptr) skip_line(in);
      continue;
    }
    if (newline == nullptr) {
      // A name of exactly 255 characters leaves only its line feed unread;
      // anything longer is refused rather than used cut.
      const int next = std::getc(in);
      if (next != '\n' && next != EOF) {
        std::fclose(in);
        return nullptr;
      }
    }
    if (newline != nullptr) *newline = '\0';
    std::fclose(in);
    return name;
  }
  std::fclose(in);
  return nullptr;
}

int open_server_connection(const char* name) {
  const servent* service = getservbyname("nntp", "tcp");
  if (service == nullptr) {
    std::fputs("nntp/tcp: Unknown service.\n", stderr);
    return -1;
  }
  const hostent* host = numeric_host(name);
  if (host == nullptr) host = gethostbyname(name);
  if (host == nullptr) {
    std::fprintf(stderr, "%s: Unknown host.\n", name);
    return -1;
  }
  if (host->h_addrtype != AF_INET || host->h_length != static_cast<int>(sizeof(in_addr))) {
    // Only IPv4 servers are connected.
    std::fprintf(stderr, "%s: Unknown host.\n", name);
    return -1;
  }

  sockaddr_in address{};
  address.sin_family = static_cast<sa_family_t>(host->h_addrtype);
  address.sin_port = static_cast<in_port_t>(service->s_port);  // already in network order

  bool failed_before = false;
  for (char* const* entry = host->h_addr_list; *entry != nullptr; ++entry) {
    const int fd = socket(host->h_addrtype, SOCK_STREAM, 0);
    if (fd < 0) {
      std::perror("socket");
      return -1;
    }
    std::memcpy(&address.sin_addr, *entry, sizeof address.sin_addr);
    if (failed_before) std::fprintf(stderr, "trying %s\n", inet_ntoa(address.sin_addr));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    std::fprintf(stderr, "connection to %s: ", inet_ntoa(address.sin_addr));
    std::perror("");
    close(fd);
    failed_before = true;
  }
  std::fputs("giving up...\n", stderr);
  return -1;
}

int server_init(const char* name) {
  const int fd = open_server_connection(name);
  if (fd < 0) return -1;
  server_in = fdopen(fd, "r");
  if (server_in == nullptr) {
    std::perror("server_init: fdopen #1");
    return -1;
  }
  server_out = fdopen(dup(fd), "w");
  if (server_out == nullptr) {
    std::perror("server_init: fdopen #2");
    server_in = nullptr;
    return -1;
  }
  // The article goes out through this stream in one flush at the end;
  // large writes keep the system calls few.
  static std::array<char, out_buffer_size> out_buffer;
  std::setvbuf(server_out, out_buffer.data(), _IOFBF, out_buffer.size());
  std::array<char, short_reply_size> line{};
  // A connection that ends before any greeting is no usable connection.
  if (server_read_line(line.data(), line.size()) < 0) return -1;
  // The code comes from the first piece of a long greeting; the rest of it
  // must not be taken for the reply to the next command.
  server_skip_rest_of_line();
  return std::atoi(line.data());
}

int check_greeting(int code, const char* name) {
  switch (code) {
    case greeting_posting_ok:
      return 0;
    case greeting_no_posting:
      std::puts("NOTE: This machine does not have permission to post articles.");
      std::puts("      Please don't waste your time trying.\n");
      return 0;
    case greeting_no_permission:
      std::printf("This machine does not have permission to use the %s news server.\n", name);
      return -1;
    default:
      std::printf("Unexpected response code from %s news server: %d\n", name, code);
      return -1;
  }
}

void server_send_line(const char* text) {
  std::fprintf(server_out, "%s\r\n", text);
  std::fflush(server_out);
}

int server_read_line(char* buffer, std::size_t size) {
  if (std::fgets(buffer, static_cast<int>(size), server_in) == nullptr) {
    buffer[0] = '\0';
    last_line_complete = true;
    return -1;
  }
  char* end = std::strchr(buffer, '\n');
  last_line_complete = end != nullptr || std::feof(server_in) != 0;
  if (char* cr = std::strchr(buffer, '\r'); cr != nullptr) end = cr;
  if (end != nullptr) *end = '\0';
  return 0;
}

void server_skip_rest_of_line() {
  if (last_line_complete) return;
  skip_line(server_in);
  last_line_complete = true;
}

void server_quit() {
  if (server_out == nullptr || server_in == nullptr) return;
  server_send_line("QUIT");
  std::array<char, short_reply_size> line{};
  server_read_line(line.data(), line.size());
  std::fclose(server_out);
  std::fclose(server_in);
  server_out = nullptr;
  server_in = nullptr;
}

}  // namespace postwire
