"""Stand-in paging sources for the viewer's tests, also importable by their child scripts."""

import threading


def watchers() -> list[threading.Thread]:
    """The viewer's count watchers still running."""
    return [t for t in threading.enumerate() if t.name.startswith("count of ") and t.is_alive()]


class StubSource:
    """A paging source of one number column, "Row", with nothing to start or close
    and no progress, fault or change to tell; a subclass gives its count and rows."""

    columns = ("Row",)

    def progress(self):
        return None

    def error(self):
        return None

    def notice(self):
        return None

    def numeric_columns(self, limit=None):
        return (True,)

    def start(self):
        pass

    def close(self):
        pass
