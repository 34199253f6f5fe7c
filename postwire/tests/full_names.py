"""Full names for postwire's From line, and what a reader makes of the line.

    for what, name, shown in FULL_NAMES:     # NAME's value, the name a reader sees
        ...
        assert from_comment(header_bytes) == shown

The reader is Python's email package with policy.strict: the From field
must parse without a defect, its comment (with quoted pairs undone and
RFC 2047 encoded words decoded) is the name as the user wrote it.
"""
import email
import email.header
from email import _header_value_parser as parser
from email import policy

# What NAME holds (bytes that are no UTF-8 written as surrogate escapes, as
# os.fsencode takes them), and the name a reader sees, for a login of pat.
FULL_NAMES = [
    ("plain", "Pat Example", "Pat Example"),
    ("an ampersand", "& Example", "Pat Example"),
    ("a comma", "Example, Pat", "Example, Pat"),
    ("parentheses balanced", "Pat (The Cat) Example", "Pat (The Cat) Example"),
    ("an opening parenthesis alone", "Pat (Example", "Pat (Example"),
    ("a closing parenthesis alone", "Pat Example)", "Pat Example)"),
    ("a backslash inside", "Pat\\Example", "Pat\\Example"),
    ("a backslash at the end", "Pat Example\\", "Pat Example\\"),
    ("quotes", 'Pat "Cat" Example', 'Pat "Cat" Example'),
    ("an at sign", "pat@home.test", "pat@home.test"),
    ("Latin in UTF-8", "Jürgen Müller", "Jürgen Müller"),
    ("CJK", "山田太郎", "山田太郎"),
    ("an emoji", "Pat 🐈\u200d⬛", "Pat 🐈\u200d⬛"),
    ("UTF-8 with parentheses and a backslash", "Zoë (Kid \\", "Zoë (Kid \\"),
    ("no UTF-8", "Pat \udcff\udcfe Ex\udce9", "Pat ?? Ex?"),
    ("empty", "", ""),
    ("long enough to fold",
     "Jürgen Müller-Lüdenscheidt von und zu Hohenzollern-Sigmaringen, Freiherr zu Öttingen",
     "Jürgen Müller-Lüdenscheidt von und zu Hohenzollern-Sigmaringen, Freiherr zu Öttingen"),
]

LINE_LIMIT = 78
WORD_LIMIT = 75


def _comments(token):
    if isinstance(token, parser.Comment):
        return [token]
    found = []
    if isinstance(token, list):
        for part in token:
            found += _comments(part)
    return found


def from_comment(header):
    """The name in the From field of header (the header part's bytes, CR LF
    lines): raises AssertionError for a defect, an over-long line or word,
    or a comment that is not one."""
    lines = header.split(b"\r\n")
    start = next(i for i, line in enumerate(lines) if line.startswith(b"From: "))
    end = start + 1
    while end < len(lines) and lines[end][:1] in (b" ", b"\t"):
        end += 1
    field = lines[start:end]
    encoded = any(b"=?" in line for line in field)
    for line in field:
        if encoded:
            assert len(line) <= LINE_LIMIT, f"a line of {len(line)} characters: {line!r}"
        for word in line.replace(b"(", b" ").replace(b")", b" ").split():
            if word.startswith(b"=?"):
                assert len(word) <= WORD_LIMIT, f"an encoded word of {len(word)} characters: {word!r}"
    message = email.message_from_bytes(b"\r\n".join(field) + b"\r\n\r\n", policy=policy.strict)
    assert not message.defects, message.defects
    value = message["From"]
    assert not value.defects, value.defects
    comments = _comments(value._parse_tree)
    assert len(comments) == 1, f"comments {[c.content for c in comments]} in {field!r}"
    return str(email.header.make_header(email.header.decode_header(comments[0].content)))
