// A file descriptor that closes itself, so that an early return closes what
// was opened.
#pragma once

#include <unistd.h>

namespace disklessd {

class descriptor {
public:
    descriptor() = default;
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor() { close(); }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    descriptor(descriptor&& other) noexcept : fd_(other.release()) {}
    descriptor& operator=(descriptor&& other) noexcept
    {
        if (this != &other) {
            close();
            fd_ = other.release();
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes it now; false when close(2) failed (the descriptor is gone
    // either way).
    bool close()
    {
        if (fd_ < 0) {
            return true;
        }
        int fd = release();
        return ::close(fd) == 0;
    }

private:
    int fd_ = -1;
};

}  // namespace disklessd
