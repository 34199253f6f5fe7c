// A stdio stream that closes itself: an early return closes what was
// opened.
#pragma once

#include <cstdio>

namespace postwire {

class file_stream {
public:
    explicit file_stream(FILE* file) : file_(file) {}
    ~file_stream() { close(); }
    file_stream(const file_stream&) = delete;
    file_stream& operator=(const file_stream&) = delete;

    FILE* get() const { return file_; }
    bool is_open() const { return file_ != nullptr; }
    // Closes it now; fclose's result, 0 when there was nothing to close.
    int close()
    {
        FILE* const file = file_;
        file_ = nullptr;
        return file != nullptr ? std::fclose(file) : 0;
    }

private:
    FILE* file_;
};

}  // namespace postwire
