// A file descriptor that closes itself, so that an early return closes what
// was opened.
#pragma once

#include <unistd.h>

#include <utility>

namespace disklessd {

class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() { close(); }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&& other) noexcept : fd_(other.release()) {}
    // What this owner held is closed at once, not left to the other one.
    descriptor& operator=(descriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Gives the descriptor up to the caller, who closes it from now on.
    int release() { return std::exchange(fd_, -1); }
    // Closes it now; false when close(2) failed (the descriptor is gone
    // either way).
    bool close()
    {
        if (fd_ < 0)
            return true;
        return ::close(release()) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace disklessd
