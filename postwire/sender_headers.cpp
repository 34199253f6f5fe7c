#include "sender_headers.hpp"

#include "utf8.hpp"

#include <fcntl.h>
#include <limits.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace postwire {

namespace {

// Replaces the name in `name` by the official name of its host entry.
void take_official_name(local_host_buffer& name)
{
    const hostent* host = gethostbyname(name.data());
    if (host == nullptr || host->h_name == nullptr)
        return;
    local_host_buffer official{};
    std::snprintf(official.data(), official.size(), "%s", host->h_name);
    name = official;
}

// A character of a generated header value: a control character (a CR or a
// line feed above all) would end the line and let what follows stand as a
// header of its own, or as a command to the server; it goes out as a blank.
char header_byte(char c)
{
    constexpr unsigned char delete_character = 0x7f;
    const auto byte = static_cast<unsigned char>(c);
    return byte < ' ' || byte == delete_character ? ' ' : c;
}

void put_header_char(FILE* out, char c)
{
    std::fputc(header_byte(c), out);
}

void put_header_text(FILE* out, const char* text)
{
    for (; *text != '\0'; ++text)
        put_header_char(out, *text);
}

// The full name as it goes out, a byte at a time: NAME, or the comment
// field up to its first comma, with every "&" standing for the login name
// with a capital first letter, and a control character as a blank.
class full_name_bytes {
public:
    explicit full_name_bytes(const passwd& user)
    {
        login_ = user.pw_name != nullptr ? user.pw_name : "";
        const char* name = std::getenv("NAME");
        end_ = nullptr;
        if (name == nullptr) {
            name = user.pw_gecos != nullptr ? user.pw_gecos : "";
            end_ = std::strchr(name, ',');
        }
        if (end_ == nullptr)
            end_ = name + std::strlen(name);
        next_ = name;
    }

    // The next byte into `c`; false at the end.
    bool next(char& c)
    {
        if (in_login_ != nullptr && *in_login_ != '\0') {
            c = *in_login_++;
        } else {
            in_login_ = nullptr;
            for (;;) {
                if (next_ == end_)
                    return false;
                c = *next_++;
                if (c != '&')
                    break;
                if (login_[0] != '\0') {
                    c = static_cast<char>(std::toupper(static_cast<unsigned char>(login_[0])));
                    in_login_ = login_ + 1;
                    break;
                }
            }
        }
        c = header_byte(c);
        return true;
    }

private:
    const char* login_;
    const char* next_;
    const char* end_;
    const char* in_login_ = nullptr;
};

// What a full name is made of, which decides how it is written.
enum class name_text {
    ascii,     // written as it stands, in a comment
    utf8,      // written as encoded words
    not_utf8,  // bytes above 127 that are no UTF-8: each goes out as "?"
};

// The most bytes of one UTF-8 character.
constexpr std::size_t utf8_max_length = 4;

// The next character of `name` into `bytes`: how many bytes it has, 0 at
// the end. With `valid` false the name holds something that is no UTF-8,
// and what was read is of no use.
std::size_t next_character(full_name_bytes& name, std::array<char, utf8_max_length>& bytes,
                           bool& valid)
{
    valid = true;
    if (!name.next(bytes[0]))
        return 0;
    const std::size_t length = utf8_lead_length(static_cast<unsigned char>(bytes[0]));
    for (std::size_t i = 1; i < length; ++i) {
        if (!name.next(bytes[i])) {
            valid = false;
            return i;
        }
    }
    if (length == 0 || utf8_character_length(bytes.data(), length) != length) {
        valid = false;
        return length == 0 ? 1 : length;
    }
    return length;
}

// How an encoded word carries its bytes (RFC 2047): Q writes the letters,
// digits and a few signs as themselves and the rest as "=XX", B is base64.
enum class word_encoding {
    q,
    b,
};

// Bytes that an encoded word in Q writes as themselves: those that may
// stand in any encoded word, in a comment as in a phrase.
bool q_plain(unsigned char byte)
{
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
           (byte >= '0' && byte <= '9') || byte == '!' || byte == '*' || byte == '+' ||
           byte == '-' || byte == '/' || byte == ' ';
}

// The characters that Q gives one byte (a blank is "_"), and "=XX".
constexpr std::size_t q_plain_size = 1;
constexpr std::size_t q_escaped_size = 3;
// Base64 writes 4 characters for every 3 bytes, or part of them.
constexpr std::size_t b_group_bytes = 3;
constexpr unsigned b_group_size = 4;

std::size_t q_size(unsigned char byte)
{
    return q_plain(byte) ? q_plain_size : q_escaped_size;
}

std::size_t b_size(std::size_t bytes)
{
    return (bytes + b_group_bytes - 1) / b_group_bytes * b_group_size;
}

// Encoded words and the lines they stand on: a word is at most 75
// characters, and a line is folded (CR LF and a blank) before it would
// pass 78, the comment's closing parenthesis included.
constexpr std::size_t encoded_word_limit = 75;
constexpr std::size_t header_line_limit = 78;
constexpr char word_start_q[] = "=?UTF-8?Q?";
constexpr char word_start_b[] = "=?UTF-8?B?";
constexpr char word_end[] = "?=";
constexpr std::size_t word_frame_size = sizeof word_start_q - 1 + sizeof word_end - 1;
static_assert(sizeof word_start_q == sizeof word_start_b);
// The words' text is never longer than this, nor are their bytes, which
// it holds at least once each; a word takes any one character.
constexpr std::size_t word_text_limit = encoded_word_limit - word_frame_size;
static_assert(word_text_limit >= utf8_max_length * q_escaped_size);

class encoded_words {
public:
    encoded_words(FILE* out, std::size_t column, word_encoding encoding)
        : out_(out), column_(column), encoding_(encoding)
    {
        begin_word(true);
    }

    // One character of the name, `length` bytes.
    void add(const char* bytes, std::size_t length)
    {
        if (length_ > 0 && encoded_size(bytes, length) > room_) {
            finish_word();
            begin_word(false);
        }
        std::memcpy(word_.data() + length_, bytes, length);
        length_ += length;
        for (std::size_t i = 0; i < length; ++i)
            q_size_ += q_size(static_cast<unsigned char>(bytes[i]));
    }

    void finish()
    {
        if (length_ > 0)
            finish_word();
    }

private:
    // How long the word gets with `length` more bytes.
    std::size_t encoded_size(const char* bytes, std::size_t length) const
    {
        if (encoding_ == word_encoding::b)
            return b_size(length_ + length);
        std::size_t size = q_size_;
        for (std::size_t i = 0; i < length; ++i)
            size += q_size(static_cast<unsigned char>(bytes[i]));
        return size;
    }

    // A word ends when its line, or its 75 characters, can take no more of
    // the name: every later word begins a continuation line. The fold
    // between two words is no part of the name: a reader drops it.
    void begin_word(bool first)
    {
        const std::size_t line_room = header_line_limit - 1;  // the ")"
        if (!first) {
            std::fputs("\r\n ", out_);
            column_ = 1;
        }
        const std::size_t left = column_ < line_room ? line_room - column_ : 0;
        const std::size_t word = left < encoded_word_limit ? left : encoded_word_limit;
        // The first word stays on the line it begins on, however full: a
        // fold before it would put a blank in front of the name. It then
        // holds the name's first character alone.
        room_ = word > word_frame_size ? word - word_frame_size : 0;
        length_ = 0;
        q_size_ = 0;
    }

    void finish_word()
    {
        std::fputs(encoding_ == word_encoding::q ? word_start_q : word_start_b, out_);
        std::size_t size = 0;
        if (encoding_ == word_encoding::q)
            size = write_q();
        else
            size = write_b();
        std::fputs(word_end, out_);
        column_ += word_frame_size + size;
        length_ = 0;
    }

    std::size_t write_q()
    {
        constexpr char hex[] = "0123456789ABCDEF";
        constexpr unsigned nibble_bits = 4;
        constexpr unsigned nibble_mask = 0xf;
        std::size_t size = 0;
        for (std::size_t i = 0; i < length_; ++i) {
            const auto byte = static_cast<unsigned char>(word_[i]);
            if (byte == ' ') {
                std::fputc('_', out_);
            } else if (q_plain(byte)) {
                std::fputc(byte, out_);
            } else {
                std::fputc('=', out_);
                std::fputc(hex[byte >> nibble_bits], out_);
                std::fputc(hex[byte & nibble_mask], out_);
            }
            size += q_size(byte);
        }
        return size;
    }

    std::size_t write_b()
    {
        constexpr char alphabet[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        constexpr unsigned sextet_bits = 6;
        constexpr unsigned sextet_mask = 0x3f;
        constexpr unsigned byte_bits = 8;
        for (std::size_t i = 0; i < length_; i += b_group_bytes) {
            const std::size_t in_group = length_ - i < b_group_bytes ? length_ - i : b_group_bytes;
            unsigned group = 0;
            for (std::size_t k = 0; k < b_group_bytes; ++k)
                group = (group << byte_bits) |
                        (k < in_group ? static_cast<unsigned char>(word_[i + k]) : 0U);
            // The characters from the group's high bits down; those for
            // bytes the group lacks are "=".
            unsigned shift = (b_group_size - 1) * sextet_bits;
            for (std::size_t k = 0; k < b_group_size; ++k, shift -= sextet_bits)
                std::fputc(k <= in_group ? alphabet[(group >> shift) & sextet_mask] : '=', out_);
        }
        return b_size(length_);
    }

    FILE* out_;
    std::size_t column_;
    word_encoding encoding_;
    // The word's bytes, not yet encoded, and how long they are in Q.
    std::array<char, word_text_limit> word_{};
    std::size_t length_ = 0;
    std::size_t q_size_ = 0;
    // How long the word's encoded text may get.
    std::size_t room_ = 0;
};

// Where the From line's comment begins: after "From: ", the address and " (".
std::size_t from_comment_column(const passwd& user, const char* host)
{
    constexpr std::size_t before_address = sizeof "From: " - 1;
    constexpr std::size_t around_host = sizeof "@" - 1 + sizeof " (" - 1;
    const std::size_t login = user.pw_name != nullptr ? std::strlen(user.pw_name) : 0;
    return before_address + login + around_host + std::strlen(host);
}

// What the full name is made of, and how long it would be in Q and in B.
name_text judge_full_name(const passwd& user, std::size_t& q_length, std::size_t& bytes)
{
    full_name_bytes name(user);
    std::array<char, utf8_max_length> character{};
    bool valid = true;
    bool ascii = true;
    q_length = bytes = 0;
    while (const std::size_t length = next_character(name, character, valid)) {
        if (!valid)
            return name_text::not_utf8;
        ascii = ascii && length == 1;
        for (std::size_t i = 0; i < length; ++i)
            q_length += q_size(static_cast<unsigned char>(character[i]));
        bytes += length;
    }
    return ascii ? name_text::ascii : name_text::utf8;
}

}  // namespace

void local_host_name(local_host_buffer& host)
{
    if (gethostname(host.data(), host.size()) != 0)
        host[0] = '\0';
    host[host.size() - 1] = '\0';
    take_official_name(host);
    // Twice on purpose: the name the first look-up settles on may itself be
    // an alias to another source that the resolver consults (a host file
    // gives the short name's entry, the DNS knows that name by a canonical
    // one), and the second look-up takes the name it is known by there.
    // Where the first answer is official already, the second changes
    // nothing.
    take_official_name(host);
}

void write_full_name(FILE* out, const passwd& user, std::size_t column)
{
    std::size_t q_length = 0;
    std::size_t bytes = 0;
    const name_text text = judge_full_name(user, q_length, bytes);
    full_name_bytes name(user);
    if (text == name_text::utf8) {
        encoded_words words(out, column,
                            q_length <= b_size(bytes) ? word_encoding::q : word_encoding::b);
        std::array<char, utf8_max_length> character{};
        bool valid = true;
        while (const std::size_t length = next_character(name, character, valid))
            words.add(character.data(), length);
        words.finish();
        return;
    }
    // In a comment a parenthesis or a backslash of the name is a quoted
    // pair: the comment then ends where the name does, and shows it whole.
    char c = 0;
    while (name.next(c)) {
        if (static_cast<unsigned char>(c) >= utf8_ascii_end)
            c = '?';
        if (c == '(' || c == ')' || c == '\\')
            std::fputc('\\', out);
        std::fputc(c, out);
    }
}

void write_sender_header_to(FILE* out, sender_line kind, const passwd& user, const char* host)
{
    switch (kind) {
    case sender_line::from:
        std::fputs("From: ", out);
        put_header_text(out, user.pw_name);
        std::fputc('@', out);
        put_header_text(out, host);
        std::fputs(" (", out);
        write_full_name(out, user, from_comment_column(user, host));
        std::fputs(")\r\n", out);
        break;
    case sender_line::path:
        std::fputs("Path: ", out);
        put_header_text(out, host);
        std::fputc('!', out);
        put_header_text(out, user.pw_name);
        std::fputs("\r\n", out);
        break;
    default:
        break;
    }
}

void write_originator_line(FILE* out, const char* login, const char* host)
{
    std::fputs("Originator: ", out);
    put_header_text(out, login);
    std::fputc('@', out);
    put_header_text(out, host);
    std::fputs("\r\n", out);
}

void write_sender_header(FILE* out, sender_line kind, const char* host)
{
    const passwd* user = getpwuid(getuid());
    if (user == nullptr)
        return;
    write_sender_header_to(out, kind, *user, host);
}

}  // namespace postwire
