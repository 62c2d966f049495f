"""TOML documents for the differential test of korvid's TOML reading, judged by Python's tomllib.

    toml_documents.py generate SEED COUNT
        COUNT documents, one JSON line each: {"hex": the document's bytes, "valid": whether
        tomllib reads it, "aside": whether a non-ASCII character follows a line-ending backslash
        and white space, which korvid may refuse}. Half are built from the grammar, half are
        those with one fault put in (a character taken out, put in or changed, a cut, a line
        twice), so most are not TOML.
    toml_documents.py check FILE
        FILE holds lines {"before": hex, "after": hex}: korvid's edit of a document. Prints one
        line for each edit whose result tomllib does not read as the document with korvid's
        entry added (or, with "removed" true, taken out again); nothing when all hold.
"""

import json
import random
import re
import sys
import tomllib

ENTRY = {"command": "korvid", "args": ["mcp", "serve"]}

TEXT_CHARS = list("abcxyz XYZ019_-.,:;=[]{}#'") + ["é", "ж", "中", "😀", "§", "ﻻ", "\t"]
BASIC_ESCAPES = ["\\n", "\\t", '\\"', "\\\\", "\\u00e9", "\\U0001F600", "\\b", "\\f", "\\r"]


class Generator:
    def __init__(self, rng):
        self.rng = rng
        self.serial = 0

    def pick(self, *options):
        return self.rng.choice(options)

    def chance(self, p):
        return self.rng.random() < p

    def unique(self):
        self.serial += 1
        return self.serial

    def text(self, low=0, high=6, exclude=""):
        return "".join(
            c for c in (self.rng.choice(TEXT_CHARS) for _ in range(self.rng.randint(low, high)))
            if c not in exclude)

    def bare_key(self):
        return self.pick("a", "key", "Model", "x-y", "_z", "1", "0x") + str(self.unique())

    def simple_key(self):
        kind = self.rng.random()
        if kind < 0.7:
            return self.bare_key()
        if kind < 0.85:
            return '"' + self.text(0, 4, '"\\\t') + self.pick("", "\\u00e9", '\\"') + \
                str(self.unique()) + '"'
        return "'" + self.text(0, 4, "'\t") + str(self.unique()) + "'"

    def key(self):
        parts = [self.simple_key() for _ in range(self.rng.choice((1, 1, 1, 2, 3)))]
        return self.pick(".", " . ", ". ").join(parts)

    def basic_string(self):
        out = []
        for _ in range(self.rng.randint(0, 6)):
            out.append(self.pick(*BASIC_ESCAPES) if self.chance(0.3)
                       else self.text(1, 2, '"\\'))
        return '"' + "".join(out) + '"'

    def literal_string(self):
        return "'" + self.text(0, 8, "'") + "'"

    def multiline_basic(self):
        out = [self.pick("", "\n", "\r\n")]
        for _ in range(self.rng.randint(0, 5)):
            kind = self.rng.random()
            if kind < 0.2:
                out.append(self.pick(*BASIC_ESCAPES))
            elif kind < 0.35:
                # A line-ending backslash: the white space after it, up to the next text, goes.
                out.append("\\" + self.pick("", " ", "\t ") + self.pick("\n", "\r\n") +
                           self.pick("", "  ", "\n  ", "\t") + self.pick("x", "1", "\\n"))
            elif kind < 0.5:
                out.append(self.pick('"', '""', "\n", "\r\n"))
                out.append("x")
            else:
                out.append(self.text(1, 4, '"\\'))
        return '"""' + "".join(out) + self.pick("", '"', '""') + '"""'

    def multiline_literal(self):
        out = [self.pick("", "\n")]
        for _ in range(self.rng.randint(0, 5)):
            out.append(self.pick(self.text(1, 4, "'"), "'x", "''x", "\n", "\\"))
        return "'''" + "".join(out) + self.pick("", "'", "''") + "'''"

    def digits(self, alphabet="0123456789", first=None):
        first = first or alphabet
        out = self.rng.choice(first)
        for _ in range(self.rng.randint(0, 5)):
            out += ("_" if self.chance(0.2) else "") + self.rng.choice(alphabet)
        return out

    def integer(self):
        kind = self.rng.random()
        if kind < 0.05:
            # Past 64 bits: TOML readers differ (tomllib holds any integer).
            return self.pick("", "-") + self.pick("9223372036854775808", "1" + "0" * 30)
        if kind < 0.55:
            sign = self.pick("", "", "+", "-")
            return sign + self.pick("0", self.digits(first="123456789"))
        if kind < 0.7:
            return "0x" + self.digits("0123456789abcdefABCDEF")
        if kind < 0.85:
            return "0o" + self.digits("01234567")
        return "0b" + self.digits("01")

    def float_(self):
        if self.chance(0.15):
            return self.pick("", "+", "-") + self.pick("inf", "nan")
        whole = self.pick("", "", "+", "-") + self.pick("0", self.digits(first="123456789"))
        fraction = "." + self.digits() if self.chance(0.7) else ""
        exponent = ""
        if not fraction or self.chance(0.3):
            exponent = self.pick("e", "E") + self.pick("", "+", "-") + self.digits()
        return whole + fraction + exponent

    def time(self):
        out = "%02d:%02d:%02d" % (self.rng.randint(0, 23), self.rng.randint(0, 59),
                                  self.rng.randint(0, 59))
        if self.chance(0.3):
            out += "." + self.digits("0123456789")[:6].replace("_", "")
        return out

    def datetime(self):
        date = "%04d-%02d-%02d" % (self.rng.randint(1, 2999), self.rng.randint(1, 12),
                                   self.rng.randint(1, 28))
        kind = self.rng.random()
        if kind < 0.25:
            return date
        if kind < 0.4:
            return self.time()
        out = date + self.pick("T", "t", " ") + self.time()
        if self.chance(0.6):
            out += self.pick("Z", "z", "+05:30", "-08:00", "+00:00")
        return out

    def array(self, depth):
        if self.chance(0.15):
            return self.pick("[]", "[ ]", "[\n]", "[ # c\n]")
        gap = self.pick(" ", "", "\n  ", " # note\n  ", "\r\n")
        items = [self.value(depth + 1) for _ in range(self.rng.randint(1, 4))]
        body = ("," + gap).join(items)
        trailing = self.pick("", ",", ", ", ",\n", ", # last\n")
        return "[" + gap + body + trailing + self.pick("", " ", "\n") + "]"

    def inline_table(self, depth):
        if self.chance(0.2):
            return self.pick("{}", "{ }")
        items = [self.key() + self.pick(" = ", "=") + self.value(depth + 1)
                 for _ in range(self.rng.randint(1, 3))]
        return "{ " + ", ".join(items) + " }"

    def value(self, depth=0):
        kinds = [self.basic_string, self.literal_string, self.multiline_basic,
                 self.multiline_literal, self.integer, self.float_, self.datetime,
                 lambda: self.pick("true", "false")]
        if depth < 3:
            kinds += [lambda: self.array(depth), lambda: self.inline_table(depth)] * 2
        return self.rng.choice(kinds)()

    def pair(self):
        line = self.key() + self.pick(" = ", "=", "  =\t", " =") + self.value()
        if self.chance(0.2):
            line += self.pick(" # comment", "# é ж", "\t#")
        return line

    def header(self):
        if self.chance(0.15):
            return "[mcp_servers." + self.pick("other", '"some one"') + str(self.unique()) + "]"
        name = self.key()
        if self.chance(0.2):
            return self.pick("[[", "[[ ") + name + self.pick("]]", " ]]")
        return self.pick("[", "[ ") + name + self.pick("]", " ]") + self.pick("", " # t")

    def document(self):
        lines = []
        if self.chance(0.3):
            lines.append(self.pick("# config", "# Настройки", "#"))
        for _ in range(self.rng.randint(0, 3)):
            lines.append(self.pair())
        for _ in range(self.rng.randint(0, 3)):
            lines.append(self.pick("", "", "  "))
            lines.append(self.header())
            for _ in range(self.rng.randint(0, 3)):
                lines.append(self.pick("", "  ", "\t") + self.pair())
        eol = "\r\n" if self.chance(0.1) else "\n"
        text = eol.join(lines)
        if lines and self.chance(0.8):
            text += eol
        return text.encode()


FAULT_CHARS = list("[]{},=\"'#\n.:-+_TZtz eE0195x\\") + ["é", "\x00", "\x7f", "\u00a0"]


def mutate(rng, data):
    kind = rng.random()
    at = rng.randint(0, len(data))
    if kind < 0.05 and data:
        return data[:at] + bytes([rng.choice((0x80, 0xC3, 0xFF, 0xED))]) + data[at:]
    if not data or kind < 0.35:
        return data[:at] + rng.choice(FAULT_CHARS).encode() + data[at:]
    if kind < 0.6:
        return data[:at] + data[at + 1:]
    if kind < 0.8:
        return data[:at] + rng.choice(FAULT_CHARS).encode() + data[at + 1:]
    if kind < 0.95:
        return data[:at]
    lines = data.split(b"\n")
    line = rng.randrange(len(lines))
    return b"\n".join(lines[:line + 1] + lines[line:])


ASIDE = re.compile(rb"\\[ \t]*\r?\n[ \t\r\n]*[\x80-\xff]")


def reads(data):
    try:
        return tomllib.loads(data.decode("utf-8"))
    except (UnicodeDecodeError, tomllib.TOMLDecodeError):
        return None


def generate(seed, count):
    rng = random.Random(seed)
    generator = Generator(rng)
    for index in range(count):
        data = generator.document()
        if index % 2:
            data = mutate(rng, data)
        print(json.dumps({"hex": data.hex(), "valid": reads(data) is not None,
                          "aside": ASIDE.search(data) is not None}))


def same(a, b):
    # NaN is not equal to itself; the JSON forms (dates as text) compare what matters.
    return json.dumps(a, default=str, sort_keys=True) == json.dumps(b, default=str, sort_keys=True)


def check(path):
    with open(path, encoding="utf-8") as edits:
        for number, line in enumerate(edits, 1):
            edit = json.loads(line)
            before = reads(bytes.fromhex(edit["before"]))
            after = reads(bytes.fromhex(edit["after"]))
            expected = before
            if not edit.get("removed"):
                expected.setdefault("mcp_servers", {})["korvid"] = ENTRY
            if after is None or not same(after, expected):
                print(f"edit {number}: {edit['after']}")


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(int(sys.argv[2]), int(sys.argv[3]))
    else:
        check(sys.argv[2])
