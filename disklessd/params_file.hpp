// The boot-parameter file: one entry per diskless client, read afresh for
// every lookup.
#pragma once

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace disklessd {

constexpr std::size_t entry_line_size = 8192;  // a logical line holds 8191 characters
constexpr std::size_t max_entry_tokens = 16;
constexpr const char* token_separators = " \t\n";

enum class line_status {
    entry_line,     // a logical line, whole, in the buffer
    overlong_line,  // did not fit: read past to its end, nothing of it kept
    end_of_file,
};

// One logical line: physical lines ending in backslash + line feed are
// joined. A carriage return right before a line feed belongs to the line
// end. A line holds at most buffer.size() - 1 characters besides its
// final line feed; a longer one is read past entirely, so that its tail is
// never taken for a line of its own.
line_status read_entry_line(std::span<char> buffer, std::FILE* file);

enum class lookup_result {
    no_entry,
    entry_found,
    value_too_long,  // the key's value does not fit the value buffer
    name_too_long,   // the entry's first token does not fit the name buffer
    file_lost,       // the file could not be opened: the daemon must end
};

// Scans the open file for the client's entry (the first matching line). An
// empty span means "not wanted"; key may be null. Returns entry_found when
// the client has an entry, no_entry when not, value_too_long when the key's
// value would have to be cut and name_too_long when the first token would
// (the buffer is then empty): a cut text would name another host or path.
lookup_result find_client_entry(const char* client, const char* key, std::span<char> name,
                                std::span<char> value, std::FILE* file);

// The entry's first token as written in the file; name_too_long when it
// holds more than name.size() - 1 characters.
lookup_result lookup_client_name(const char* client, std::span<char> name);

// The value of key in the client's entry (empty when the entry lacks it);
// value_too_long when it holds more than value.size() - 1 characters.
lookup_result lookup_client_key(const char* client, const char* key, std::span<char> value);

// Both lookups read one version of the file, whole, before they scan it: a
// file rewritten in place while it is read is read again, a few times, and
// after that gives no entry. Anything but a regular file, and a file that
// cannot be read, gives no entry with a trace line that says why. A file
// that cannot be opened at all gives file_lost, after "No <file>" on
// standard error; from then on params_file_lost() is true.
bool params_file_lost();

// The first token of every line that may be an entry, in file order: the
// names a lookup may have to resolve. False when the file cannot be read
// (nothing is reported: a request that meets it says why).
bool entry_names(std::vector<std::string>& names);

// Copies text into dest, cut to dest.size() - 1 characters, always ended.
// False when it had to cut.
bool copy_cut(std::span<char> dest, const char* text);

}  // namespace disklessd
