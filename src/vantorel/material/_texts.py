"""The toolkit's own texts in the application's language.

Each text is looked up with ``QCoreApplication.translate`` under the context of
its component ("Iconify", "PageJump"), where the widget shows it: an application
that installs a ``QTranslator`` before it builds its window gets its language,
and the toolkit's widgets look their texts up again on ``QEvent.LanguageChange``.
A text with a number is one whole pattern with ``%1``, filled in after the lookup,
so that a translation may put the number wherever its language wants it.
"""

import re

__all__ = ["fill"]

_PLACEHOLDER = re.compile(r"%([1-9][0-9]?)")


def fill(pattern: str, *values: object) -> str:
    """``pattern`` with ``%1``, ``%2`` ... replaced by ``values``, in one pass (a
    value that holds "%2" is never filled in itself); a placeholder with no value
    is left as it is."""

    def put(found: re.Match[str]) -> str:
        number = int(found.group(1))
        return str(values[number - 1]) if number <= len(values) else found.group(0)

    return _PLACEHOLDER.sub(put, pattern)
