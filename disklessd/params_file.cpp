#include "params_file.hpp"

#include <netdb.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "settings.hpp"

namespace disklessd {

void copy_cut(std::span<char> dest, const char* text) {
    if (dest.empty()) {
        return;
    }
    std::size_t n = std::strlen(text);
    if (n > dest.size() - 1) {
        n = dest.size() - 1;
    }
    std::memcpy(dest.data(), text, n);
    dest[n] = '\0';
}

bool read_entry_line(std::span<char> buffer, std::FILE* file) {
    if (buffer.empty()) {
        return false;
    }
    std::size_t pos = 0;
    buffer[0] = '\0';
    for (;;) {
        std::size_t room = buffer.size() - pos;
        if (room < 2) {  // full: the rest starts the next logical line
            break;
        }
        if (room > INT_MAX) {
            room = INT_MAX;
        }
        char* piece = buffer.data() + pos;
        if (std::fgets(piece, static_cast<int>(room), file) == nullptr) {
            *piece = '\0';
            break;
        }
        std::size_t length = std::strlen(piece);
        pos += length;
        if (length < 2 || piece[length - 2] != '\\' || piece[length - 1] != '\n') {
            break;
        }
        pos -= 2;
        buffer[pos] = '\0';
    }
    return pos > 0;
}

namespace {

// A line's first token names the client when it is the client's official
// name, or resolves to it.
bool names_client(const char* token, const char* client) {
    if (std::strcmp(token, client) == 0) {
        return true;
    }
    const hostent* entry = gethostbyname(token);
    return entry != nullptr && entry->h_name != nullptr && std::strcmp(entry->h_name, client) == 0;
}

}  // namespace

int find_client_entry(const char* client, const char* key, std::span<char> name,
                      std::span<char> value, std::FILE* file) {
    std::array<char, entry_line_size> line{};
    while (read_entry_line(line, file)) {
        if (line[0] == '#') {
            continue;
        }
        std::array<char*, max_entry_tokens> tokens{};
        std::size_t count = 0;
        char* rest = nullptr;
        // All tokens are taken before any name is resolved: the resolver
        // must not come between the calls of the tokenizer.
        for (char* token = strtok_r(line.data(), token_separators, &rest); token != nullptr;
             token = strtok_r(nullptr, token_separators, &rest)) {
            if (token[0] == '#') {
                break;
            }
            if (count < max_entry_tokens) {
                tokens[count++] = token;
            }
        }
        if (count == 0 || !names_client(tokens[0], client)) {
            continue;
        }
        copy_cut(name, tokens[0]);
        if (key == nullptr) {
            return 1;
        }
        copy_cut(value, "");
        std::size_t key_length = std::strlen(key);
        for (std::size_t i = 1; i < count; ++i) {
            if (std::strncmp(tokens[i], key, key_length) == 0 && tokens[i][key_length] == '=') {
                copy_cut(value, tokens[i] + key_length + 1);
                break;
            }
        }
        return 1;
    }
    return 0;
}

namespace {

int lookup(const char* client, const char* key, std::span<char> name, std::span<char> value) {
    std::FILE* file = std::fopen(daemon_settings.params_file, "r");
    if (file == nullptr) {
        std::fprintf(stderr, "No %s\n", daemon_settings.params_file);
        std::exit(1);
    }
    int found = find_client_entry(client, key, name, value, file);
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "Could not close %s\n", daemon_settings.params_file);
    }
    return found;
}

}  // namespace

int lookup_client_name(const char* client, std::span<char> name) {
    return lookup(client, nullptr, name, {});
}

int lookup_client_key(const char* client, const char* key, std::span<char> value) {
    return lookup(client, key, {}, value);
}

}  // namespace disklessd
