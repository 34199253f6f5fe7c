// A stdio stream whose text a test can read back.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

// Collects what is written to a stdio stream in memory and hands it back as a string; text() must
// flush first, because open_memstream updates the pointer and size only then or at close.
class captured_stream {
public:
    captured_stream() : file_(open_memstream(&data_, &size_)) {}
    ~captured_stream()
    {
        if (file_)
            std::fclose(file_);
        // The buffer stays the caller's to free once the stream is closed.
        std::free(data_);
    }
    captured_stream(const captured_stream&) = delete;
    captured_stream& operator=(const captured_stream&) = delete;

    std::FILE* get() { return file_; }
    std::string text()
    {
        std::fflush(file_);
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};
