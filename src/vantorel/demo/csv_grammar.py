"""Where the records of a CSV file end, found without a Python step per character.

The scan of ``vantorel.demo.csv_source`` reads a file a piece at a time. To
count its rows it needs to know where each record ends and which are blank, as
the csv module reads them (excel dialect, strict): a run of whole lines with no
quote in it is counted with ``bytes.count`` and ``find`` (``Grammar.plain_lines``,
with ``translate`` to see that no line is blank or wider than the columns known),
and anything else is matched by the expressions below over the bytes, which
follow the csv module's grammar. What they do not place (a wider row, a fault)
is handed to the csv module itself, which decides.

The grammar, for the delimiter D, in characters of the file's encoding (each
expression moves by whole code units, so in UTF-16 a match that starts on a unit
boundary ends on one):

    line end       = CR, [LF] | LF ;                          (* _line_end *)
    unquoted field = char - ('"' | D | CR | LF), {char - (D | CR | LF)} ;
    quoted field   = '"', {char - '"'}, '"', {'"', {char - '"'}, '"'} ;
                     (* a doubled quote is a quote; D, CR and LF inside are text *)
    field          = [unquoted field | quoted field] ;        (* _field *)
    record         = field, {D, field}, line end ;            (* records(width): at most
                                                                 width - 1 times D, field *)
    blank field    = {space - (CR | LF | D)} | '"', {space}, '"' ;
    blank record   = blank field, {D, blank field}, line end ;  (* blanks: once or more *)
    bare line ends = (CR | LF), {CR | LF} ;                   (* line_ends *)
    cut record     = {field, D}, [open quoted field | unquoted field] ;
                     (* cut: to the end of what is read, the record not whole yet *)
    long field     = (byte - D) * (MAX_FIELD_CHARS + 1) ;     (* _long_run: too long *)

A quote opens a quoted field only at the start of a field; elsewhere it is text.
"""

import re

from vantorel.demo import data

__all__ = ["SPACES", "WIDTHS_COMPILED", "Grammar", "line_marks"]

# Every character that str.strip() removes: a row whose cells hold only these is
# blank (tests/demo/test_csv_source.py checks the list against str.isspace).
SPACES = (
    "\t\n\x0b\x0c\r\x1c\x1d\x1e\x1f \x85\xa0\u1680\u2000\u2001\u2002\u2003\u2004\u2005"
    "\u2006\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000"
)

# Row widths the expressions are compiled for, each once: past these (rows that keep
# widening) one expression of any width serves, and the csv module counts the fields
# of a row that may be wider than the columns known.
WIDTHS_COMPILED = 8


class Grammar:
    """Regular expressions over a file's bytes that find where records end and which
    are blank, as the csv module (excel dialect, strict, this delimiter) reads it.

    Each expression moves by whole code units, so in UTF-16 a match that starts on a
    unit boundary ends on one.
    """

    def __init__(self, encoding: str, delimiter: str, group: int) -> None:
        self.encoding = encoding
        self.group = group
        self.unit = 1 if encoding == "utf-8" else 2
        self.delimiter = delimiter
        self.newline = "\n".encode(encoding)
        self.cr = "\r".encode(encoding)
        self.delimiter_bytes = delimiter.encode(encoding)
        quote, delim = self._char('"'), self._char(delimiter)
        cr, lf = self._char("\r"), self._char("\n")
        line_end = b"(?:" + cr + b"(?:" + lf + b")?+|" + lf + b")"
        unquoted = self._none_of('"' + delimiter + "\r\n") + self._none_of(delimiter + "\r\n")
        in_quotes = self._none_of('"') + b"*+"
        quoted = b"(?:" + quote + in_quotes + quote + b")++"
        self._field = b"(?:" + unquoted + b"*+|" + quoted + b")?+"
        self._delim = delim
        self._line_end = line_end
        # A record that runs past the end of what is read: whole fields, then one
        # that goes on (a quoted field not closed yet, or unquoted text).
        open_quoted = (
            quote + in_quotes + b"(?:" + quote + quote + in_quotes + b")*+(?:" + quote + b")?+"
        )
        self.cut = re.compile(
            b"(?:" + self._field + delim + b")*+(?:" + open_quoted + b"|" + unquoted + b"*+)?+"
        )
        # A blank record: only white space in its cells. Inside quotes line breaks and
        # the delimiter are cell text, white space or not as they are.
        outside = self._any_of(set(SPACES) - {"\r", "\n", delimiter})
        inside = self._any_of(set(SPACES))
        blank_field = b"(?>" + quote + inside + b"*+" + quote + b"|" + outside + b"*+)"
        self._blank = blank_field + b"(?:" + delim + blank_field + b")*+" + line_end
        self.blanks = re.compile(b"(?:" + self._blank + b")++")
        # Bare line ends: blank lines with no field in them, passed at once.
        self.line_ends = re.compile(b"(?:" + cr + b"|" + lf + b")++")
        # More bytes between two delimiters than a field may hold characters.
        self._long_run = re.compile(
            b"[^" + re.escape(self.delimiter_bytes) + b"]{%d}" % (data.MAX_FIELD_CHARS + 1)
        )
        self._width = 0
        self._widths_compiled = 0
        self._records: tuple[re.Pattern[bytes], re.Pattern[bytes] | None]
        self.fast = self.unit == 1
        if self.fast:
            ascii_spaces = "".join(c for c in SPACES if c < "\x80")
            starts = ascii_spaces + delimiter
            self._blank_start = frozenset(starts.encode())
            self._blankish = re.compile(b"\\n[" + self._class(starts) + b"]")
            self._drop_spaces = (ascii_spaces.replace("\n", "") + delimiter).encode()
            keep = {ord("\n"), ord(delimiter)}
            self._keep_breaks = bytes(b for b in range(256) if b not in keep)
            self._wide = delimiter.encode()
            wide_spaces = [re.escape(c.encode()) for c in SPACES if c >= "\x80"]
            self._wide_spaces = re.compile(b"|".join(wide_spaces))

    # Pieces of the expressions, for one code unit.

    def fields_short(self, buf: bytes, i: int, end: int) -> bool:
        """Whether ``buf[i:end]``, UTF-8 with no quote in it, surely holds no field
        over the limit: none of its runs between delimiters is longer in bytes."""
        return (
            self.unit == 1
            and buf.find(b'"', i, end) < 0
            and self._long_run.search(buf, i, end) is None
        )

    @staticmethod
    def _class(chars: str) -> bytes:
        return b"".join(b"\\x%02x" % ord(c) for c in sorted(set(chars)))

    def _char(self, char: str) -> bytes:
        return re.escape(char.encode(self.encoding))

    def _none_of(self, chars: str) -> bytes:
        """Any one character but these (ASCII) ones."""
        cls = self._class(chars)
        if self.unit == 1:
            return b"[^" + cls + b"]"
        if self.encoding == "utf-16-le":
            return b"(?:[^" + cls + b"][\\x00-\\xff]|[" + cls + b"][\\x01-\\xff])"
        return b"(?:[\\x01-\\xff][\\x00-\\xff]|\\x00[^" + cls + b"])"

    def _any_of(self, chars: set[str]) -> bytes:
        """Any one of these characters."""
        narrow = "".join(c for c in chars if c < "\x80")
        alternatives = [re.escape(c.encode(self.encoding)) for c in sorted(chars) if c >= "\x80"]
        if narrow:
            cls = b"[" + self._class(narrow) + b"]"
            if self.unit == 2:
                cls = cls + b"\\x00" if self.encoding == "utf-16-le" else b"\\x00" + cls
            alternatives.insert(0, cls)
        return b"(?:" + b"|".join(alternatives) + b")"

    def records(self, width: int) -> tuple[re.Pattern[bytes], re.Pattern[bytes] | None]:
        """Expressions for rows of at most ``width`` fields: one row (after any blank
        records), and ``group`` rows. Past ``WIDTHS_COMPILED`` widths, one row
        of any width and no group: the caller tells a row that may be wider."""
        if width != self._width:
            self._width = width
            if self._widths_compiled < WIDTHS_COMPILED:
                self._widths_compiled += 1
                one = self._one(b"{0,%d}+" % (width - 1))
                self._records = re.compile(one), re.compile(b"(?:" + one + b"){%d}" % self.group)
            else:
                self._records = re.compile(self._one(b"*+")), None
        return self._records

    def _one(self, more_fields: bytes) -> bytes:
        """One row after any blank records, with this repeat of its further fields."""
        record = (
            self._field + b"(?:" + self._delim + self._field + b")" + more_fields + self._line_end
        )
        return b"(?:" + self._blank + b")*+" + record

    def plain_lines(self, buf: bytes, start: int, stop: int, width: int) -> tuple[int, int] | None:
        """The end of the whole lines from ``start`` to at most ``stop`` and how many
        there are, when each is one non-blank row of at most ``width`` fields for the
        csv module: no quote, no lone carriage return, no line of white space and
        delimiters only. None when no such run starts at ``start`` (UTF-8 only)."""
        quote = buf.find(b'"', start, stop)
        end = buf.rfind(b"\n", start, stop if quote < 0 else quote) + 1
        if end <= start:
            return None
        run = buf[start:end]
        returns = run.count(b"\r")
        if returns and returns != run.count(b"\r\n"):
            return None
        if not run.isascii() and self._wide_spaces.search(run):
            return None
        if run[0] in self._blank_start or self._blankish.search(run):
            kept = run.translate(None, self._drop_spaces)
            if kept.startswith(b"\n") or b"\n\n" in kept:
                return None
        breaks = run.translate(None, self._keep_breaks)
        if self._wide * width in breaks:
            return None
        return end, breaks.count(b"\n")


def line_marks(
    buf: bytes, start: int, end: int, lines: int, first: int, step: int, base: int, marks: list[int]
) -> None:
    """Appends ``base`` plus the offset just after the ``first``-th, then every
    ``step``-th further line feed of the ``lines`` in ``buf[start:end]``.

    Each one is found by a guess from the mean line length, a count, and a few finds
    or reverse finds to correct it: a handful of calls per index entry.
    """
    mean = (end - start) / lines
    passed, target, at = 0, first, start
    while target <= lines:
        need = target - passed
        guess = min(end, at + max(1, int(need * mean)))
        seen = buf.count(b"\n", at, guess)
        if seen >= need:
            pos = guess
            for _ in range(seen - need + 1):
                pos = buf.rfind(b"\n", at, pos)
        else:
            pos = guess - 1
            for _ in range(need - seen):
                pos = buf.find(b"\n", pos + 1, end)
        at = pos + 1
        marks.append(base + at)
        passed, target = target, target + step
