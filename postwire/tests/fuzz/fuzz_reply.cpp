// The reply-line reader over an arbitrary server byte stream: every read
// gives what fgets's rule and the line-end cut say, and a skipped rest of
// line never eats into the next reply.
#include "clientlib.hpp"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte picks the buffer size and which reads skip the rest of
  // their line; the rest is what the server sends, through a pipe.
  if (size < 1 || size > 60000) return 0;
  const std::size_t sizes[] = {2, 4, 16, postwire::short_reply_size, 512};
  const std::size_t buffer_size = sizes[data[0] % 5];
  const unsigned skip_pattern = data[0] / 5u;
  const std::string stream(reinterpret_cast<const char*>(data + 1), size - 1);
  int fds[2];
  if (pipe(fds) != 0) return 0;
  check(write(fds[1], stream.data(), stream.size()) == static_cast<ssize_t>(stream.size()));
  close(fds[1]);
  check(postwire::server_attach(fds[0], "fuzz.test") == 0);

  std::string buffer(buffer_size, 'x');
  std::size_t at = 0;
  for (unsigned read = 0;; ++read) {
    const int result = postwire::server_read_line(buffer.data(), buffer.size());
    if (at == stream.size()) {
      check(result == -1 && buffer[0] == '\0');
      break;
    }
    check(result == 0);
    // What fgets takes: up to size-1 bytes, or through the first line feed.
    std::size_t take = 0;
    while (take + 1 < buffer_size && at + take < stream.size())
      if (stream[at + take++] == '\n') break;
    std::string expected = stream.substr(at, take);
    const bool ended = expected.back() == '\n';
    at += take;
    expected = expected.c_str();  // what the caller sees ends at a NUL
    std::size_t cut = expected.find('\r');
    if (cut == std::string::npos) cut = expected.find('\n');
    if (cut != std::string::npos) expected.resize(cut);
    check(std::strcmp(buffer.c_str(), expected.c_str()) == 0);
    if (((skip_pattern >> (read % 6)) & 1u) != 0) {
      postwire::server_skip_rest_of_line();
      if (!ended) {
        const std::size_t newline = stream.find('\n', at);
        at = newline == std::string::npos ? stream.size() : newline + 1;
      }
    }
  }
  std::fclose(postwire::server_in);
  std::fclose(postwire::server_out);
  postwire::server_in = postwire::server_out = nullptr;
  return 0;
}
