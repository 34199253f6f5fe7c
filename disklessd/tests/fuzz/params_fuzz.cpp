// The boot-parameter file reader and both lookups over any file content.
// The first byte picks the client asked for and the key; the rest is the
// file. Invariant: what the lookups find is what a plain model of the
// file's syntax finds, with the buffer sizes the procedures use; and
// read_entry_line never gives more than its buffer holds.
#include <netdb.h>
#include <stdio.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bootparam_xdr.hpp"
#include "fuzz_world.hpp"
#include "getfile.hpp"
#include "params_file.hpp"

namespace {

using namespace disklessd;

void check(bool holds)
{
    if (!holds) {
        std::abort();
    }
}

constexpr std::size_t name_size = max_machine_name;   // what WHOAMI passes
constexpr std::size_t value_size = entry_value_size;  // what GETFILE passes
constexpr std::size_t longest_line = entry_line_size - 1;

const char* const clients[] = {"client1.test.example", "client2.test.example",
                               "nofile.test.example", "x"};
const char* const keys[] = {nullptr, "root", "swap", "dump", "", "r", "=", "#"};

struct model_result {
    lookup_result found = lookup_result::no_entry;
    std::string name;
    std::string value;
};

// Logical lines as the file's syntax defines them (CR LF ends a line as LF
// does); a line longer than
// longest_line characters (its line feed not counted) is left out.
std::vector<std::string> model_lines(std::string_view content)
{
    std::vector<std::string> lines;
    std::string line;
    bool any = false;
    std::size_t at = 0;
    while (at < content.size()) {
        std::size_t end = content.find('\n', at);
        bool has_feed = end != std::string_view::npos;
        std::string_view physical =
            content.substr(at, has_feed ? end - at : std::string_view::npos);
        at = has_feed ? end + 1 : content.size();
        any = true;
        // A carriage return right before the line feed is part of the line end.
        if (has_feed && !physical.empty() && physical.back() == '\r') {
            physical.remove_suffix(1);
        }
        if (has_feed && !physical.empty() && physical.back() == '\\') {
            line.append(physical.substr(0, physical.size() - 1));
            continue;  // joined to the next physical line
        }
        line.append(physical);
        if (line.size() <= longest_line) {
            lines.push_back(line);
        } else {
            lines.emplace_back("\n");  // stands for the line left out: no tokens
        }
        line.clear();
        any = false;
    }
    if (any && !line.empty()) {
        if (line.size() <= longest_line) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool model_names_client(const std::string& token, const char* client)
{
    if (token == client) {
        return true;
    }
    const hostent* entry = gethostbyname(token.c_str());
    return entry != nullptr && entry->h_name != nullptr && std::strcmp(entry->h_name, client) == 0;
}

model_result model_lookup(std::string_view content, const char* client, const char* key)
{
    model_result r;
    for (std::string line : model_lines(content)) {
        line = line.substr(0, line.find('\0'));  // a C string ends there
        if (!line.empty() && line[0] == '#') {
            continue;
        }
        std::vector<std::string> tokens;
        std::size_t at = 0;
        while (true) {
            at = line.find_first_not_of(" \t\n", at);
            if (at == std::string::npos) {
                break;
            }
            std::size_t end = line.find_first_of(" \t\n", at);
            std::string token = line.substr(at, end == std::string::npos ? end : end - at);
            if (token[0] == '#') {
                break;
            }
            if (tokens.size() < max_entry_tokens) {
                tokens.push_back(token);
            }
            at = end;
        }
        if (tokens.empty() || !model_names_client(tokens[0], client)) {
            continue;
        }
        r.found = lookup_result::entry_found;
        if (key == nullptr) {
            // A name that does not fit is never cut.
            if (tokens[0].size() > name_size - 1) {
                r.found = lookup_result::name_too_long;
            } else {
                r.name = tokens[0];
            }
            return r;
        }
        std::string prefix = std::string(key) + "=";
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            if (tokens[i].compare(0, prefix.size(), prefix) == 0) {
                r.value = tokens[i].substr(prefix.size());
                if (r.value.size() > value_size - 1) {
                    r.value.clear();
                    r.found = lookup_result::value_too_long;
                }
                break;
            }
        }
        return r;
    }
    return r;
}

void check_reader(const std::uint8_t* data, std::size_t size)
{
    // A small buffer, so that lines too long for it come often.
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    if (file == nullptr) {
        return;
    }
    std::array<char, 16> buffer{};
    std::size_t lines = 0;
    for (line_status s = read_entry_line(buffer, file); s != line_status::end_of_file;
         s = read_entry_line(buffer, file)) {
        check(std::memchr(buffer.data(), '\0', buffer.size()) != nullptr);
        check(s != line_status::overlong_line || buffer[0] == '\0');
        check(++lines <= size);  // each line takes at least one byte: the reading ends
    }
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    disklessd_fuzz::world_dir();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const char* client = clients[data[0] % 4];
    const char* key = keys[(data[0] / 4) % 8];
    std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
    check_reader(data + 1, size - 1);

    model_result expected = model_lookup(content, client, key);
    disklessd_fuzz::write_params(std::string(content));
    std::array<char, name_size> name{};
    std::array<char, value_size> value{};
    if (key == nullptr) {
        lookup_result found = lookup_client_name(client, name);
        check(found == expected.found);
        if (found != lookup_result::no_entry) {
            check(name.data() == expected.name);
        }
    } else {
        value[0] = '?';
        lookup_result found = lookup_client_key(client, key, value);
        check(found == expected.found);
        if (found != lookup_result::no_entry) {
            check(value.data() == expected.value);
        }
    }
    return 0;
}
