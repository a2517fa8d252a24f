"""The suggestion for a keyword that is not known: one rule for the whole toolkit."""

from collections.abc import Iterable

__all__ = ["KEPT_CUTOFF", "REFUSED_CUTOFF", "did_you_mean"]

# A refused keyword is surely a mistake, so a looser match is worth naming; an
# unknown keyword that is kept (the footer keeps them) may well be meant, so its
# warning needs a near-certain miss.
REFUSED_CUTOFF = 0.6
KEPT_CUTOFF = 0.8


def did_you_mean(name: str, known: Iterable[str], cutoff: float) -> str:
    """`` (did you mean 'x'?)`` for the closest known keyword, or the empty string."""
    import difflib  # only for an unknown keyword: importing it costs much

    close = difflib.get_close_matches(name, list(known), n=1, cutoff=cutoff)
    return f" (did you mean {close[0]!r}?)" if close else ""
