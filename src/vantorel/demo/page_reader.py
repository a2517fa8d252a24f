"""Pages of a source read on a thread of its own, so that a slow read never holds up the window.

A store may take long to give a page: an SQLite view read with ``OFFSET`` far in,
a database locked by another program, a file on a slow disk. ``PageReader`` owns
one thread per source that does its reads one at a time. Only the latest request
counts: one asked for while a read runs replaces any other still waiting, and a
read that a newer request superseded is dropped, never handed over. The thread
leaves once it has had nothing to read for ``IDLE_SECONDS``, and a request starts
a new one.

A source may also have ``abandon_read()``: called, on the GUI thread, while a
read runs for a page that a newer request replaced; the read may then end early
(with ``DataError``), since its page is dropped anyway.

``read`` waits a little for the page, so that a quick read is shown at once, as if
it had been made in place; a page that takes longer goes to the GUI thread through
the toolkit's delivery (``vantorel.delivery``), which calls ``on_page`` there. The
reader thread touches no Qt object.
"""

import threading
from collections.abc import Callable
from dataclasses import dataclass, field

from vantorel import delivery
from vantorel.demo.data import DataError
from vantorel.demo.source import PagingSource

__all__ = ["IDLE_SECONDS", "Page", "PageReader", "Request", "read_page"]

# Seconds the reader thread stays with nothing to read before it leaves.
IDLE_SECONDS = 5.0

_REPLACEMENT = "\ufffd"


@dataclass(frozen=True)
class Request:
    """Rows ``start`` to ``stop`` of a source; ``width`` the columns kept of each."""

    ticket: int
    start: int
    stop: int
    width: int


@dataclass(frozen=True, eq=False)
class Page:
    """What a read of a ``Request`` found: its rows, or the fault that stopped it."""

    request: Request
    rows: list[tuple[str, ...]]
    fault: str | None = None
    # The bytes stored of the cells shown with U+FFFD, by (row of the page, column):
    # read with the page, so that a tooltip never waits on the store.
    stored: dict[tuple[int, int], bytes] = field(default_factory=dict)


def read_page(source: PagingSource, request: Request) -> Page:
    """Reads ``request`` from ``source`` on the calling thread. A read that fails
    in a way the source did not foresee is a fault of the page as well: the reader
    thread lives on for the next page."""
    try:
        rows = source.rows(request.start, request.stop)
    except DataError as exc:
        return Page(request, [], str(exc))
    except Exception as exc:  # any store's own failure, told on screen
        return Page(request, [], _unforeseen(source, request, exc))
    width = request.width
    if any(len(row) > width for row in rows):  # the cells left out are not kept
        rows = [row[:width] for row in rows]
    return Page(request, rows, stored=_stored_cells(source, request.start, rows))


def _unforeseen(source: PagingSource, request: Request, exc: Exception) -> str:
    detail = f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__
    rows = f"rows {request.start + 1:,}-{request.stop:,}"
    return f"{source.title}: {rows} could not be read: {detail}"


def _stored_cells(
    source: PagingSource, start: int, rows: list[tuple[str, ...]]
) -> dict[tuple[int, int], bytes]:
    stored_rows = getattr(source, "stored_rows", None)
    if stored_rows is None or not any(_REPLACEMENT in "".join(row) for row in rows):
        return {}
    try:
        stored = stored_rows(start, start + len(rows))
    except Exception:  # the tooltips show the text as read then
        return {}
    return {
        (at, column): value
        for at, (shown, held) in enumerate(zip(rows, stored, strict=False))
        for column, (text, value) in enumerate(zip(shown, held, strict=False))
        if isinstance(value, bytes) and _REPLACEMENT in text
    }


class PageReader:
    """Reads the pages of ``source`` on its own thread, the latest request only.

    ``on_page(page)`` is called on the GUI thread with each page that ``read`` did
    not wait for, unless a newer request came meanwhile; it may still find a newer
    request made since it was sent, and should drop the page then.
    """

    def __init__(self, source: PagingSource, on_page: Callable[[Page], object]) -> None:
        self._source = source
        self._on_page = on_page
        self._changed = threading.Condition()
        self._thread: threading.Thread | None = None
        self._wanted: Request | None = None  # asked for, not taken by the thread yet
        self._in_flight: Request | None = None  # being read
        self._waited_for: int | None = None  # the ticket ``read`` is waiting for
        self._ready: Page | None = None  # that page, read in time
        self._tickets = 0

    def read(self, start: int, stop: int, width: int, wait: float) -> tuple[Request, Page | None]:
        """Asks for rows ``start`` to ``stop``; returns the request and its page when
        it is read within ``wait`` seconds (else None: ``on_page`` gets it)."""
        with self._changed:
            self._tickets += 1
            request = Request(self._tickets, start, stop, width)
            self._wanted, self._waited_for, self._ready = request, request.ticket, None
            if self._in_flight is not None:
                abandon = getattr(self._source, "abandon_read", None)
                if abandon is not None:
                    abandon()
            if self._thread is None:
                self._thread = threading.Thread(
                    target=self._run, name=f"page reader of {self._source.title}", daemon=True
                )
                self._thread.start()
            self._changed.notify_all()
            self._changed.wait_for(lambda: self._ready is not None, wait)
            page, self._ready, self._waited_for = self._ready, None, None
        return request, page

    def _run(self) -> None:
        while True:
            with self._changed:
                if not self._changed.wait_for(lambda: self._wanted is not None, IDLE_SECONDS):
                    self._thread = None
                    return
                request, self._wanted = self._wanted, None
                self._in_flight = request
            assert request is not None  # waited for
            page = read_page(self._source, request)
            with self._changed:
                self._in_flight = None
                if self._wanted is not None:
                    continue  # superseded while it was read
                if self._waited_for == request.ticket:
                    self._ready = page
                    self._changed.notify_all()
                    continue
            # Keyed by the reader: a page still on its way is replaced by a newer one.
            delivery.post_change(self, self._on_page, page)
