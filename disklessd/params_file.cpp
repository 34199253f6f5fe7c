#include "params_file.hpp"

#include <netdb.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "settings.hpp"

namespace disklessd {

bool copy_cut(std::span<char> dest, const char* text) {
    if (dest.empty()) {
        return text[0] == '\0';
    }
    std::size_t n = std::strlen(text);
    bool whole = n <= dest.size() - 1;
    if (!whole) {
        n = dest.size() - 1;
    }
    std::memcpy(dest.data(), text, n);
    dest[n] = '\0';
    return whole;
}

namespace {

// Reads past the rest of a logical line that did not fit, continuation
// lines included. previous is the last character read of it.
void skip_rest_of_line(int previous, std::FILE* file) {
    for (int c = getc_unlocked(file); c != EOF; c = getc_unlocked(file)) {
        if (c == '\n' && previous != '\\') {
            return;
        }
        previous = c;
    }
}

}  // namespace

line_status read_entry_line(std::span<char> buffer, std::FILE* file) {
    if (buffer.empty()) {
        return line_status::end_of_file;
    }
    // The last place is for the terminating NUL.
    const std::size_t room = buffer.size() - 1;
    std::size_t pos = 0;
    std::size_t physical_start = 0;  // where the current physical line began
    int c = EOF;
    while ((c = getc_unlocked(file)) != EOF) {
        if (c == '\n' && pos > physical_start && buffer[pos - 1] == '\\') {
            --pos;  // backslash and line feed join this line to the next
            physical_start = pos;
            continue;
        }
        if (pos == room) {
            // Full. Only the line feed that ends the line may still come,
            // or a backslash and line feed that join the next line to it.
            if (c == '\n') {
                break;
            }
            if (c == '\\') {
                int next = getc_unlocked(file);
                if (next == '\n') {
                    physical_start = pos;
                    continue;
                }
                if (next != EOF) {
                    ungetc(next, file);
                }
            }
            buffer[0] = '\0';
            skip_rest_of_line(c, file);
            return line_status::overlong_line;
        }
        buffer[pos++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    buffer[pos] = '\0';
    return pos > 0 ? line_status::entry_line : line_status::end_of_file;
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
    for (line_status status = read_entry_line(line, file); status != line_status::end_of_file;
         status = read_entry_line(line, file)) {
        if (status == line_status::overlong_line || line[0] == '#') {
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
            return entry_found;
        }
        copy_cut(value, "");
        std::size_t key_length = std::strlen(key);
        for (std::size_t i = 1; i < count; ++i) {
            if (std::strncmp(tokens[i], key, key_length) == 0 && tokens[i][key_length] == '=') {
                // A cut value would name another path: no value at all.
                if (!copy_cut(value, tokens[i] + key_length + 1)) {
                    copy_cut(value, "");
                    return value_too_long;
                }
                break;
            }
        }
        return entry_found;
    }
    return no_entry;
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
