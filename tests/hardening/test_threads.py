"""Four Python threads driving one footer at once: the refresh, the effect and
both page handlers, with plain-Python stand-ins for the toolkit. The module
takes no locks of its own; the interpreter lock must be all it needs."""

import contextlib
import re
import sys
import threading
import time

from footer_facts import NEXT_PAGE_LINE, OWN_ATTRIBUTES
from recording_toolkit import FakeState, RecordingToolkit, inner_functions, new_footer, render

RANGE_TEXT = re.compile(r"(\d+)-(\d+) of 57")
SECONDS = 1.0


class LineCounter:
    """Standard output shared by the threads: counts the next-page lines."""

    def __init__(self):
        self.text = []
        self.lock = threading.Lock()

    def write(self, text):
        with self.lock:
            self.text.append(text)
        return len(text)

    def flush(self):
        pass

    def lines(self):
        return "".join(self.text).count(NEXT_PAGE_LINE)


def test_four_threads_on_one_footer(monkeypatch):
    toolkit = RecordingToolkit().install(monkeypatch, fake_state=True)
    page = FakeState(2)
    reported = []

    def on_page_change(wanted):
        reported.append(wanted)
        page.value = wanted

    footer = new_footer(
        count=FakeState(57), page=page, rowsPerPage=FakeState(10), onPageChange=on_page_change
    )
    render(footer)
    previous, following = (b.kwargs["onClick"] for b in toolkit.buttons())
    update, effect = inner_functions(previous)["_update_ui"], toolkit.effect
    attributes = {name: getattr(footer, name) for name in OWN_ATTRIBUTES}
    toolkit.calls.clear()
    watched = (footer, page, previous, following, update, effect)
    refcounts = [sys.getrefcount(obj) for obj in watched]

    errors, presses = [], {}
    deadline = time.monotonic() + SECONDS

    def drive(name, call):
        try:
            count = 0
            while time.monotonic() < deadline and count < 200_000:
                call()
                count += 1
            presses[name] = count
        except BaseException as error:  # noqa: BLE001 - reported below
            errors.append((name, error))

    output = LineCounter()
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # switch threads as often as the interpreter can
    try:
        with contextlib.redirect_stdout(output):
            threads = [
                threading.Thread(target=drive, args=item)
                for item in [
                    ("update", update),
                    ("effect", effect),
                    ("prev", previous),
                    ("next", following),
                ]
            ]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
    finally:
        sys.setswitchinterval(interval)

    assert errors == []
    # Every thread got its turns, and every next-page press wrote its line.
    assert len(presses) == 4 and min(presses.values()) >= 100, presses
    assert output.lines() == presses["next"]
    # The owner's callback decides the page: the handlers asked only for the page
    # one away from one they read, so it never left -1 to 6 (six pages).
    assert set(reported) <= set(range(-1, 7)) and reported
    assert all(type(p) is int for p in reported)
    # What the setters received is well formed, whatever the interleaving was.
    for call in toolkit.calls:
        label, value = call.name, call.args[0] if call.args else None
        assert len(call.args) == 1 and call.kwargs == {}, call
        if label == "set:totalPages":
            assert value == 6
        elif label == "set:range_label":
            assert RANGE_TEXT.fullmatch(value), value
        elif label in ("set:previous_enable", "set:next_enable"):
            assert type(value) is bool
    assert {name: getattr(footer, name) for name in OWN_ATTRIBUTES} == attributes

    # One more refresh on its own shows the page where the threads left it.
    toolkit.calls.clear()
    page.value = 3
    update()
    assert toolkit.setter_calls() == [
        ("totalPages", 6),
        ("range_label", "31-40 of 57"),
        ("previous_enable", True),
        ("next_enable", True),
    ]
    toolkit.calls.clear()
    del call, threads
    # No reference was taken or dropped twice under the interleaving.
    assert [sys.getrefcount(obj) for obj in watched] == refcounts
