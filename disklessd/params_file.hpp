// The boot-parameter file: one entry per diskless client, read afresh for
// every lookup.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>

namespace disklessd {

constexpr std::size_t entry_line_size = 8192;  // a logical line holds 8191 characters
constexpr std::size_t max_entry_tokens = 16;
constexpr const char* token_separators = " \t\n";

// One logical line: physical lines ending in backslash + line feed are
// joined. False at the end of the file.
bool read_entry_line(std::span<char> buffer, std::FILE* file);

// Scans the open file for the client's entry (the first matching line). An
// empty span means "not wanted"; key may be null. Returns 1 when the client
// has an entry, else 0.
int find_client_entry(const char* client, const char* key, std::span<char> name,
                      std::span<char> value, std::FILE* file);

// The entry's first token as written in the file, cut to name.size() - 1.
int lookup_client_name(const char* client, std::span<char> name);

// The value of key in the client's entry (empty when the entry lacks it),
// cut to value.size() - 1.
int lookup_client_key(const char* client, const char* key, std::span<char> value);

// Copies text into dest, cut to dest.size() - 1 characters, always ended.
void copy_cut(std::span<char> dest, const char* text);

}  // namespace disklessd
