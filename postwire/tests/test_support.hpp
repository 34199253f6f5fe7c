// What postwire's unit tests share: capturing what is written on a stream,
// building long texts, and a server connection with scripted replies.
#pragma once

#include "connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace postwire_test {

// Captures what a function writes on a stream.
template <typename F>
inline std::string captured(F write)
{
    char* data = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&data, &size);
    write(out);
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

// A looked-up name as text, null shown as such.
inline std::string shown(const char* name)
{
    return name == nullptr ? "(null)" : '"' + std::string(name) + '"';
}

// `prefix` and then n times c. Built by appending: g++ 12 warns wrongly
// about "text" + std::string(n, c) when it optimises.
inline std::string repeated(std::string prefix, std::size_t n, char c)
{
    prefix.append(n, c);
    return prefix;
}

// How many descriptors the process holds open.
inline int open_descriptors()
{
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// A fresh server connection on one end of a socket pair, whose server has
// written `replies` ahead on the other end and then shut its side: a reply
// that is not there reads as a closed connection.
class scripted_connection {
public:
    explicit scripted_connection(const std::string& replies)
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return;
        peer_ = pair[1];
        // Not blocking, as a real connection is: every wait has its deadline.
        fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
        attached_ =
            write(peer_, replies.data(), replies.size()) == static_cast<ssize_t>(replies.size()) &&
            shutdown(peer_, SHUT_WR) == 0 &&
            postwire::server_attach(*server_, pair[0], "news.test");
        if (!attached_)
            close(pair[0]);
    }
    ~scripted_connection()
    {
        close_streams();
        if (peer_ >= 0)
            close(peer_);
    }
    scripted_connection(const scripted_connection&) = delete;
    scripted_connection& operator=(const scripted_connection&) = delete;

    bool attached() const { return attached_; }
    postwire::server_connection& server() { return *server_; }

    // Everything the client sent, once its streams are closed.
    std::string sent()
    {
        close_streams();
        return received(0);
    }

    // What the client has sent so far, without waiting.
    std::string arrived() { return received(MSG_DONTWAIT); }

private:
    std::string received(int flags)
    {
        std::string bytes;
        char buffer[512];
        for (ssize_t got = 0; (got = recv(peer_, buffer, sizeof buffer, flags)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(got));
        return bytes;
    }

    void close_streams()
    {
        for (FILE** stream : {&server_->server_out, &server_->server_in}) {
            if (*stream != nullptr)
                std::fclose(*stream);
            *stream = nullptr;
        }
    }

    // On the heap: the connection's output buffer is large.
    std::unique_ptr<postwire::server_connection> server_ =
        std::make_unique<postwire::server_connection>();
    int peer_ = -1;
    bool attached_ = false;
};

}  // namespace postwire_test
