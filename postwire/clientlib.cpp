#include "clientlib.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace postwire {

FILE* server_in = nullptr;
FILE* server_out = nullptr;

namespace {

std::array<char, server_name_size> server_name_buffer{};
constexpr std::size_t out_buffer_size = 256 * 1024;
constexpr int timeout_ms = server_timeout_seconds * 1000;

// The host entry used when the server is named by its dotted address, so
// that no resolver is asked.
std::array<char, server_name_size> numeric_host_name{};
in_addr_t numeric_host_address = 0;
std::array<char*, 2> numeric_host_addresses{};
std::array<char*, 1> numeric_host_aliases{};
hostent numeric_host_entry{};

// The descriptors under server_in and server_out, and the server's name for
// the time-out messages.
int in_fd = -1;
int out_fd = -1;
const char* attached_name = "";
// Set when the connection was dropped: the streams then fail at once
// instead of waiting on the server again.
bool connection_dropped = false;
// Set while QUIT is exchanged: the verdict is in by then, and a server that
// does not answer QUIT does not change it.
bool quitting = false;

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

// Waits until `fd` is ready for `events`; false after timeout_ms without.
bool wait_for(int fd, short events) {
  pollfd watch{fd, events, 0};
  for (;;) {
    const int ready = poll(&watch, 1, timeout_ms);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return true;  // the read or write then tells the error
  }
}

// A wait on the server that made no progress: the run ends here, with
// status 1. The streams are not flushed, as that would wait on the server
// once more. Only during QUIT does the run go on (the stream then fails).
void server_timed_out(const char* what) {
  std::fprintf(stderr, "postwire: the %s news server %s for %d seconds; giving up.\n",
               attached_name, what, server_timeout_seconds);
  if (quitting) {
    connection_dropped = true;
    return;
  }
  std::fflush(stdout);
  _exit(1);
}

ssize_t read_server(void* cookie, char* buffer, std::size_t size) {
  const int fd = *static_cast<int*>(cookie);
  for (;;) {
    if (connection_dropped) {
      errno = ENOTCONN;
      return -1;
    }
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_for(fd, POLLIN)) server_timed_out("sent nothing");
  }
}

// Writes all of `data`: the stream takes a short count for an error.
ssize_t write_server(void* cookie, const char* data, std::size_t size) {
  const int fd = *static_cast<int*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    if (connection_dropped) {
      errno = ENOTCONN;
      return -1;
    }
    const ssize_t sent = write(fd, data + done, size - done);
    if (sent >= 0) {
      done += static_cast<std::size_t>(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    if (!wait_for(fd, POLLOUT)) server_timed_out("took nothing");
  }
  return static_cast<ssize_t>(done);
}

int close_server(void* cookie) {
  int* fd = static_cast<int*>(cookie);
  const int result = *fd >= 0 ? close(*fd) : 0;
  *fd = -1;
  return result;
}

// connect, waiting at most timeout_ms. The socket is left non-blocking, so
// that every later wait on it is bounded as well.
int connect_in_time(int fd, const sockaddr* address, socklen_t length) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
  if (connect(fd, address, length) == 0) return 0;
  if (errno != EINPROGRESS) return -1;
  if (!wait_for(fd, POLLOUT)) {
    errno = ETIMEDOUT;
    return -1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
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
  // A dotted IPv4 address is used as it stands; anything else goes to the
  // resolver, which may give IPv6 and IPv4 addresses.
  std::array<sockaddr_storage, 1> numeric_address{};
  addrinfo numeric{};
  addrinfo* resolved = nullptr;
  const addrinfo* first = nullptr;
  if (const hostent* host = numeric_host(name); host != nullptr) {
    sockaddr_in* in = reinterpret_cast<sockaddr_in*>(numeric_address.data());
    in->sin_family = AF_INET;
    std::memcpy(&in->sin_addr, host->h_addr_list[0], sizeof in->sin_addr);
    numeric.ai_family = AF_INET;
    numeric.ai_socktype = SOCK_STREAM;
    numeric.ai_addrlen = sizeof(sockaddr_in);
    numeric.ai_addr = reinterpret_cast<sockaddr*>(in);
    first = &numeric;
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(name, nullptr, &hints, &resolved) != 0 || resolved == nullptr) {
      std::fprintf(stderr, "%s: Unknown host.\n", name);
      return -1;
    }
    first = resolved;
  }

  int connected = -1;
  bool failed_before = false;
  for (const addrinfo* entry = first; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    // The port comes from the services database, already in network order.
    const auto port = static_cast<in_port_t>(service->s_port);
    if (entry->ai_family == AF_INET)
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = port;
    else
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = port;
    const int fd = socket(entry->ai_family, SOCK_STREAM, 0);
    if (fd < 0) {
      std::perror("socket");
      if (resolved != nullptr) freeaddrinfo(resolved);
      return -1;
    }
    std::array<char, INET6_ADDRSTRLEN> shown{};
    const void* raw = entry->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&address)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    inet_ntop(entry->ai_family, raw, shown.data(), static_cast<socklen_t>(shown.size()));
    if (failed_before) std::fprintf(stderr, "trying %s\n", shown.data());
    if (connect_in_time(fd, reinterpret_cast<const sockaddr*>(&address), entry->ai_addrlen) == 0) {
      connected = fd;
      break;
    }
    std::fprintf(stderr, "connection to %s: ", shown.data());
    std::perror("");
    close(fd);
    failed_before = true;
  }
  if (resolved != nullptr) freeaddrinfo(resolved);
  if (connected < 0) std::fputs("giving up...\n", stderr);
  return connected;
}

int server_attach(int fd, const char* name) {
  attached_name = name;
  connection_dropped = false;
  in_fd = fd;
  server_in = fopencookie(&in_fd, "r", cookie_io_functions_t{read_server, nullptr, nullptr, close_server});
  if (server_in == nullptr) {
    std::perror("server_init: fdopen #1");
    return -1;
  }
  out_fd = dup(fd);
  server_out = out_fd < 0 ? nullptr
                          : fopencookie(&out_fd, "w",
                                        cookie_io_functions_t{nullptr, write_server, nullptr, close_server});
  if (server_out == nullptr) {
    std::perror("server_init: fdopen #2");
    server_in = nullptr;
    return -1;
  }
  // The article goes out through this stream in large writes, with one
  // flush at the end.
  static std::array<char, out_buffer_size> out_buffer;
  std::setvbuf(server_out, out_buffer.data(), _IOFBF, out_buffer.size());
  return 0;
}

void server_abandon() {
  connection_dropped = true;
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  in_fd = out_fd = -1;
}

int server_init(const char* name) {
  const int fd = open_server_connection(name);
  if (fd < 0) return -1;
  if (server_attach(fd, name) < 0) return -1;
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
  // fgets's rule, byte by byte, so that a NUL in the reply can't hide
  // whether its line end was read.
  std::size_t length = 0;
  bool ended = false;
  int c = 0;
  while (length + 1 < size && (c = getc_unlocked(server_in)) != EOF) {
    buffer[length++] = static_cast<char>(c);
    if (c == '\n') {
      ended = true;
      break;
    }
  }
  buffer[length] = '\0';
  if (length == 0 && c == EOF) {
    last_line_complete = true;
    return -1;
  }
  last_line_complete = ended || std::feof(server_in) != 0;
  char* end = std::strchr(buffer, '\r');
  if (end == nullptr) end = std::strchr(buffer, '\n');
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
  quitting = true;
  server_send_line("QUIT");
  std::array<char, short_reply_size> line{};
  server_read_line(line.data(), line.size());
  std::fclose(server_out);
  std::fclose(server_in);
  server_out = nullptr;
  server_in = nullptr;
}

}  // namespace postwire
