"""Cycle collection in a Qt application: memory bounded as the interpreter bounds
it, and no live Qt object freed where Qt cannot take it.

Freeing the Python wrapper of a Qt object that Python owns deletes the C++
object there and then. The interpreter's automatic cycle collection runs on
whichever thread allocates past a threshold: on a worker thread, or inside a
paint or an input handler of the very widget that the collection frees. Both
crash Qt. Once a ``QApplication`` exists and the toolkit builds its first
widget (or registers a callback for a Qt object), the toolkit takes part in
every cycle collection, with the interpreter's own counters, thresholds and
generations, under these rules:

1. **Where the toolkit collects.** It collects the generation the interpreter
   would collect, once that is due by :func:`thresholds`, on the GUI thread at
   a moment when Qt delivers no event there: when the event loop is about to
   wait, and at the toolkit's next widget or registration. Whether Qt is
   delivering an event (a paint, input, a timer, a queued call) is read from
   the GUI thread's own stack, where Qt's event delivery function is or is not,
   whatever the event loop level; ``processEvents()``, ``grab()`` and nested
   event loops inside a handler are all inside a delivery.
2. **The backstop.** The interpreter's automatic collection stays on, with its
   youngest threshold raised ``OVERDUE_FACTOR`` times (``gc.get_threshold()``
   shows the raised value). It runs only where the toolkit could not collect in
   time: in a long handler or paint, a nested event loop, a program that never
   runs one, or a worker thread (which the GUI thread cannot be told to collect
   for without a collection there). So memory stays bounded in every program.
3. **What a collection frees.** A collection at any other moment than those of
   rule 1 frees everything it found but the live Qt objects of the GUI thread
   that Python owns. Each of these is handed to Qt's ``deleteLater()``, which
   takes the C++ object from Python and deletes it on the GUI thread once the
   event being delivered there has returned; what it reaches stays alive with
   it until then, and is collected afterwards (by the toolkit itself once a
   batch of them is deleted, even inside a modal dialog's event loop, where the
   oldest generation would otherwise keep them long). At the GUI thread's next
   moment of rule 1, anything handed over and not deleted yet is deleted there
   (Qt alone would wait for an event loop, which a program may never run). A
   live Qt object of another thread that still runs waits, as it is, for that
   thread's own collection. The same holds for ``gc.collect()`` called by the
   application, and for the backstop on a worker thread, which the worker wakes
   the GUI thread for.

Limits: weak reference callbacks and finalizers of what a collection finds run
where it runs, as in the interpreter, also for the Qt objects handed over:
their weak references are dead from then on, while Qt may still deliver them
events until it deletes them. While an application keeps automatic collection
off (``gc.disable()``), the toolkit collects nothing either, and rule 3 still
guards the application's own ``gc.collect()``. An application that sets
``DEBUG_SAVEALL`` itself gets all garbage in ``gc.garbage``, untouched.
Where the stack cannot be read to its end (a C library other than glibc's, a
GUI thread that is not the main thread, native frames the unwinder cannot
cross, such as those of ``python -X perf``), rule 1 falls back to the one
moment known without it: the application's own event loop about to wait.

When the application object is deleted the toolkit steps back: thresholds as
they were, automatic collection the interpreter's alone again.

To keep the interpreter's own collection, call :func:`use_interpreter_gc`
(at any time; it also steps back) or set the environment variable
``VANTOREL_GC=interpreter`` before the first widget.
"""

import functools
import gc
import os
import threading
import weakref
from collections.abc import Callable

import shiboken6
from PySide6.QtCore import QAbstractEventDispatcher, QCoreApplication, QObject, QThread

from vantorel import _collect, delivery
from vantorel._qt import QEvent

__all__ = [
    "OVERDUE_FACTOR",
    "Collector",
    "collection_thresholds",
    "collector_active",
    "current",
    "ensure_collector",
    "qt_delivering_event",
    "use_interpreter_gc",
]

# How far past its threshold the youngest generation may grow before the
# interpreter's own collection runs anyway, wherever it falls.
OVERDUE_FACTOR = 8
# Objects handed to deleteLater() between two looks at what Qt has deleted of them.
_HANDED_BATCH = 256
# gc.set_threshold() takes a C int.
_LARGEST_THRESHOLD = 2**31 - 1
# Set to "interpreter" before the first widget: the toolkit never takes part.
_OPT_OUT_VARIABLE = "VANTOREL_GC"

# The functions every delivery of an event goes through (the exported entry
# behind QCoreApplication::sendEvent and the posted events' delivery, and the
# helpers behind notify(), which QTest calls directly), and the function at the
# bottom of the main thread's stack, which tells a stack read to its end.
_DELIVERY = (
    ("libQt6Core.so.6", "_ZN16QCoreApplication15notifyInternal2EP7QObjectP6QEvent"),
    ("libQt6Core.so.6", "_ZN23QCoreApplicationPrivate13notify_helperEP7QObjectP6QEvent"),
    ("libQt6Widgets.so.6", "_ZN19QApplicationPrivate13notify_helperEP7QObjectP6QEvent"),
)
_STACK_BOTTOM = ("libc.so.6", "__libc_start_main")
_looked_up: tuple[tuple[tuple[int, int], ...], tuple[int, int] | None] | None = None

_SHIBOKEN_OBJECT: type = shiboken6.Shiboken.Object


def qt_delivering_event() -> bool | None:
    """Whether Qt is delivering an event on the calling thread (None: cannot tell)."""
    global _looked_up
    if _looked_up is None:
        found = (_collect.native_function(*where) for where in _DELIVERY)
        _looked_up = (
            tuple(function for function in found if function is not None),
            _collect.native_function(*_STACK_BOTTOM),
        )
    functions, bottom = _looked_up
    if not functions or bottom is None:
        return None
    return _collect.on_stack(functions, bottom)


def _owned_live_qobject(candidate: object) -> bool:
    """Freeing this wrapper would delete a live C++ object."""
    return (
        isinstance(candidate, QObject)
        and shiboken6.isValid(candidate)
        and shiboken6.ownedByPython(candidate)
    )


class Collector:
    """The toolkit's part in cycle collection for one application (module docstring)."""

    def __init__(self, app: QCoreApplication) -> None:
        self.thread = app.thread()
        self.gui_ident = threading.get_ident()
        # The interpreter's own list, whatever gc.garbage is rebound to.
        self._garbage: list[object] = gc.garbage
        self._base = gc.get_threshold()
        self._installed = self._base
        self.young_threshold = 0
        self._install_thresholds()
        # Objects promoted to the oldest generation since its last collection,
        # and how many it held after that collection: the interpreter collects
        # the oldest generation only once the first is a quarter of the second.
        self.long_lived_pending = 0
        self.long_lived_total = len(gc.get_objects(2))
        # Collections started, on any thread: tells whether gc.collect() here ran at all.
        self._collections = 0
        # The moment of rule 1 known without reading the stack (see quiet_moment).
        self._idle_at_top = False
        # Qt objects handed to deleteLater() and not deleted yet (rule 3).
        self._handed: list[weakref.ref[QObject]] = []
        self._handed_check_at = _HANDED_BATCH
        # Something waits for a moment of rule 1: a collection, or objects handed over.
        self.waits = False
        # The youngest count before which a moment found not quiet is not asked about again.
        self._asked_again_at = 0
        self._waker = QObject()
        # Made here, on the GUI thread: Qt for Python makes a class at its first use
        # (a first use on two threads at once can fail), and a worker may wake it first.
        from PySide6.QtCore import QEvent as Event

        self._wake_event = functools.partial(Event, Event.Type.User)
        dispatcher = QAbstractEventDispatcher.instance(self.thread)
        if dispatcher is not None:
            dispatcher.aboutToBlock.connect(_on_idle)
        self.dispatcher = dispatcher
        # Native, so that it runs even at the recursion limit; first, so that any
        # other callback sees gc.garbage as the interpreter leaves it.
        self._callback = _collect.SavingCallback(self._on_collection)
        gc.callbacks.insert(0, self._callback)

    # --- thresholds ---------------------------------------------------------------------

    def thresholds(self) -> tuple[int, int, int]:
        """The thresholds the toolkit collects by (the application's, not the backstop's)."""
        self._follow_application_thresholds()
        return self._base

    def _install_thresholds(self) -> None:
        first, second, third = self._base
        self._installed = (min(first * OVERDUE_FACTOR, _LARGEST_THRESHOLD), second, third)
        gc.set_threshold(*self._installed)
        # What the toolkit's widgets compare the youngest count with (0: never due).
        self.young_threshold = first if first != 0 else 1 << 62

    def _follow_application_thresholds(self) -> None:
        current = gc.get_threshold()
        if current != self._installed:  # set by the application since
            self._base = current
            self._install_thresholds()

    # --- where the toolkit collects (rule 1) ------------------------------------------------

    def on_idle(self) -> None:
        """The GUI thread's event loop is about to wait for events."""
        if len(self._handed) >= self._handed_check_at:
            self._collect_what_qt_deleted()
        if gc.get_count()[0] > self.young_threshold or self.waits:
            level = self.thread.loopLevel()
            if level > 1:
                return  # a nested loop runs inside the handler that opened it
            self._idle_at_top = level == 1
            try:
                self.collect_due()
            finally:
                self._idle_at_top = False

    def quiet_moment(self) -> bool:
        """Whether this is a moment of rule 1: the GUI thread, no event being delivered."""
        if threading.get_ident() != self.gui_ident:
            return False
        delivering = qt_delivering_event()
        if delivering is None:
            return self._idle_at_top
        return not delivering

    def collect_due(self) -> None:
        """At a moment that may be one of rule 1: delete what was handed to Qt, and
        collect the generation the interpreter would collect now, if any. The
        caller has seen the youngest count past ``young_threshold`` or ``waits`` set."""
        if not gc.isenabled():
            return  # the application collects by itself
        self._follow_application_thresholds()
        generation = self._due_generation()
        if generation is None and not self.waits:
            return
        count = gc.get_count()[0]
        if count < self._asked_again_at:
            return
        if not self.quiet_moment():
            # Reading the stack costs: asked again once another threshold has passed.
            self._asked_again_at = count + self._base[0]
            return
        self._asked_again_at = 0
        self.waits = False  # first: what a worker hands over meanwhile sets it again
        self._delete_handed()
        if generation is not None:
            self._collect(generation)

    def _due_generation(self) -> int | None:
        """The oldest generation past its threshold, as the interpreter picks it."""
        thresholds, counts = self._base, gc.get_count()
        if thresholds[0] == 0 or counts[0] <= thresholds[0]:
            return None
        if counts[2] > thresholds[2] and self.long_lived_pending > self.long_lived_total // 4:
            return 2
        return 1 if counts[1] > thresholds[1] else 0

    def _collect(self, generation: int) -> None:
        young = len(gc.get_objects(0)) + len(gc.get_objects(1)) if generation == 1 else 0
        started = self._collections
        found = gc.collect(generation)
        if self._collections == started:
            # Another thread's collection is still running (its callbacks let this
            # thread in): the interpreter skipped this one. Tried again at the next
            # moment, which the posted event brings about.
            self.waits = True
            self._wake_gui_thread()
            return
        if generation == 2:
            self.long_lived_pending = 0
            self.long_lived_total = len(gc.get_objects(2))
        elif generation == 1:
            self.long_lived_pending += max(0, young - found)

    def _collect_what_qt_deleted(self) -> None:
        """What Qt deleted of the objects handed over left their Python side behind,
        in the oldest generation by now (Qt kept it alive until then): collected
        here, inside a modal dialog's loop say, where rule 3 keeps it safe."""
        still = [ref for ref in self._handed if (t := ref()) is not None and shiboken6.isValid(t)]
        deleted = len(self._handed) - len(still)
        self._handed = still
        self._handed_check_at = max(_HANDED_BATCH, 2 * len(still))
        if deleted:
            self._collect(2)

    def _delete_handed(self) -> None:
        """Delete, now, what rule 3 handed to deleteLater() (no event is being delivered)."""
        handed, self._handed = self._handed, []
        self._handed_check_at = _HANDED_BATCH
        for ref in handed:
            target = ref()
            if target is not None and shiboken6.isValid(target):
                # Qt's own rule would wait for an event loop, which may never run.
                QCoreApplication.sendPostedEvents(target, QEvent.Type.DeferredDelete)

    # --- every collection (rule 3) ------------------------------------------------------------

    def _on_collection(self, phase: str, info: dict[str, int]) -> None:
        """A collection that saves what it finds starts or stops (see SavingCallback)."""
        if phase == "start":
            self._collections += 1
            return
        garbage = self._garbage
        # What the collection found comes last, but for the uncollectable objects
        # after it; anything a finalizer or weak reference callback added during the
        # collection came before, and stays, as the rest of the list does.
        end = len(garbage) - info.get("uncollectable", 0)
        start = max(0, end - info.get("collected", 0))
        found = garbage[start:end]
        del garbage[start:end]
        if not found:
            return
        handed: list[QObject] = []
        try:
            kept = _collect.split_garbage(found, _SHIBOKEN_OBJECT, self._must_wait_test(handed))
        finally:
            # Whatever stopped the split, no live Qt object is freed here.
            self._hand_to_qt(handed)
        del found, kept  # what Qt took keeps what it reaches alive until Qt deletes it

    def _must_wait_test(self, handed: list[QObject]) -> Callable[[object], bool]:
        """The test of the Qt objects a collection found: whether each must wait.
        An object of the GUI thread that must wait is listed in ``handed``; one
        of another thread that is still running waits for that thread's own
        collection (freed here, it would make this thread wait on its deletion)."""
        on_gui_thread = threading.get_ident() == self.gui_ident
        quiet: bool | None = None
        here: int | None = None

        def must_wait(candidate: object) -> bool:
            nonlocal quiet, here
            if not _owned_live_qobject(candidate):
                return False
            assert isinstance(candidate, QObject)
            home = candidate.thread()
            if home is not self.thread:
                if here is None:
                    here = shiboken6.getCppPointer(QThread.currentThread())[0]
                return shiboken6.getCppPointer(home)[0] != here and not home.isFinished()
            if on_gui_thread:
                if quiet is None:
                    quiet = self.quiet_moment()
                if quiet:
                    return False
            handed.append(candidate)
            return True

        return must_wait

    def _hand_to_qt(self, handed: list[QObject]) -> None:
        """Rule 3: Qt deletes these once the event it delivers returns, on their thread."""
        if not handed:
            return
        for target in handed:
            # Qt for Python's deleteLater() also gives the C++ object to Qt and keeps
            # its wrapper alive until Qt deletes it.
            target.deleteLater()
            self._handed.append(weakref.ref(target))
        self.waits = True
        if threading.get_ident() != self.gui_ident:
            self._wake_gui_thread()

    def _wake_gui_thread(self) -> None:
        # Any posted event makes the loop run once and then wait again: a moment of rule 1.
        QCoreApplication.postEvent(self._waker, self._wake_event())

    # --- stepping back ----------------------------------------------------------------------

    def stop(self) -> None:
        """Hand collection back to the interpreter as it was."""
        if self._callback in gc.callbacks:
            gc.callbacks.remove(self._callback)
        if gc.get_threshold() == self._installed:
            gc.set_threshold(*self._base)
        self._handed.clear()
        self.waits = False
        # Disconnected on its own thread only, and not after Qt has deleted the
        # dispatcher with the application; a connection left behind does nothing.
        if QThread.currentThread() is self.thread and shiboken6.isValid(self.dispatcher):
            self.dispatcher.aboutToBlock.disconnect(_on_idle)


# The collector of the running application, if the toolkit collects for it.
current: Collector | None = None


def _on_idle() -> None:
    # A connection left behind by a collector that was stopped finds none and does nothing.
    collector = current
    if collector is not None:
        collector.on_idle()


# --- the toolkit's part, for the running application -----------------------------------

_collecting_for: object = None
# An application the toolkit does not collect for (no widgets: QCoreApplication, QGuiApplication).
_declined: object = None
_opted_out = False


def ensure_collector() -> None:
    """Take part in cycle collection for the running application, once (by the
    rules above); once it does, collect what is due if this is a
    moment for it.

    Does nothing off the GUI thread, with no application or one without
    widgets, after :func:`use_interpreter_gc`, with ``VANTOREL_GC=interpreter``,
    or while the application keeps automatic collection off (asked again at
    the next widget).
    """
    global _collecting_for, _declined, current
    app = QCoreApplication.instance()
    if app is None or _opted_out:
        return
    if app is _collecting_for:
        running = current
        if (
            running is not None
            and (gc.get_count()[0] > running.young_threshold or running.waits)
            # Inside an event loop, Python runs only inside some event's delivery.
            and running.thread.loopLevel() == 0
        ):
            running.collect_due()
        return
    if app is _declined or QThread.currentThread() is not app.thread():
        return
    delivery.start_for(app)
    if not app.inherits("QApplication"):
        _declined = app  # no widgets: the interpreter's own collection is safe there
        return
    if os.environ.get(_OPT_OUT_VARIABLE, "").strip().lower() == "interpreter":
        return
    if not gc.isenabled():
        return
    _stop_collector()  # one left from an application that is gone
    current = Collector(app)
    _collecting_for = app


def collector_active() -> bool:
    """Whether the toolkit takes part in cycle collection now."""
    return current is not None


def collection_thresholds() -> tuple[int, int, int]:
    """The thresholds the toolkit collects by while it takes part (else the interpreter's)."""
    running = current
    return running.thresholds() if running is not None else gc.get_threshold()


def use_interpreter_gc() -> None:
    """Leave collection to the interpreter, for the rest of the process.

    Steps the toolkit back if it takes part (the interpreter's thresholds as
    they were) and keeps it from taking part again.
    """
    global _opted_out
    _opted_out = True
    _stop_collector()


def _stop_collector() -> None:
    global current
    running, current = current, None
    if running is not None:
        running.stop()


def _application_gone() -> None:
    global _collecting_for, _declined
    _stop_collector()
    _collecting_for = _declined = None


delivery.when_application_gone(_application_gone)
