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
   rule 1 frees at once everything it found except what is reachable from a
   live Qt object that Python owns (on a worker thread, from any live Qt
   object). That part waits, untouched, and is collected again on the GUI
   thread at its next moment of rule 1, where its Qt objects are freed; a
   worker that leaves such a part wakes the GUI thread for it. The same holds
   for ``gc.collect()`` called by the application.

So a worker thread's garbage is collected on that thread once it is overdue,
as cheaply as the interpreter collects it, and what it holds of Qt is freed on
the GUI thread. (Setting a worker's objects aside for the GUI thread instead,
with ``gc.freeze()``, cost a full collection there for every batch and let
twice as much garbage wait, for lack of any other way to hand a collection
over while it runs.)

Limits: weak reference callbacks and finalizers of what a collection finds run
where it runs, as in the interpreter (rule 3's part included). While an
application keeps automatic collection off (``gc.disable()``), the toolkit
collects nothing either, and rule 3 still guards the application's own
``gc.collect()``. An application
that sets ``DEBUG_SAVEALL`` itself gets all garbage in ``gc.garbage``, untouched.
Without a readable stack (a C library other than glibc's), rule 1 falls back to
the one moment known without it: the application's own event loop about to
wait.

When the application object is deleted the toolkit steps back: thresholds as
they were, what waits handed back to the interpreter.
"""

import gc
import threading
from collections.abc import Callable

import shiboken6
from PySide6.QtCore import QAbstractEventDispatcher, QCoreApplication, QEvent, QObject, QThread

from vantorel import _collect

__all__ = ["OVERDUE_FACTOR", "Collector", "current", "qt_delivering_event"]

# How far past its threshold the youngest generation may grow before the
# interpreter's own collection runs anyway, wherever it falls.
OVERDUE_FACTOR = 8

# The function every event delivery of Qt goes through (QCoreApplication::sendEvent
# and the posted events' delivery), exported by QtCore.
_QT_CORE = "libQt6Core.so.6"
_EVENT_DELIVERY = "_ZN16QCoreApplication15notifyInternal2EP7QObjectP6QEvent"
_event_delivery: tuple[int, int] | None = None
_event_delivery_looked_up = False

_SHIBOKEN_OBJECT: type = shiboken6.Shiboken.Object
_HELD_AS_IS = gc.DEBUG_SAVEALL


def qt_delivering_event() -> bool | None:
    """Whether Qt is delivering an event on the calling thread (None: cannot tell)."""
    global _event_delivery, _event_delivery_looked_up
    if not _event_delivery_looked_up:
        _event_delivery = _collect.native_function(_QT_CORE, _EVENT_DELIVERY)
        _event_delivery_looked_up = True
    if _event_delivery is None:
        return None
    return _collect.on_stack(*_event_delivery)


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
        # Garbage that must wait for a moment of rule 1, and the generation it
        # is in by now.
        self._held: list[list[object]] = []
        self._held_generation = 0
        # Set by the start of a collection that saves what it finds for us:
        # the application's own debug flags, and where its finds begin.
        self._restore_flags: int | None = None
        self._found_from = 0
        # The moment of rule 1 known without reading the stack (see quiet_moment).
        self._idle_at_top = False
        # Garbage waits for a moment of rule 1.
        self.waits = False
        # The youngest count before which a moment found not quiet is not asked about again.
        self._asked_again_at = 0
        # Collections started, on any thread: tells whether gc.collect() here ran at all.
        self._collections = 0
        self._waker = QObject()
        dispatcher = QAbstractEventDispatcher.instance(self.thread)
        if dispatcher is not None:
            dispatcher.aboutToBlock.connect(_on_idle)
        self.dispatcher = dispatcher
        # First, so that any other callback sees gc.garbage as the interpreter leaves it.
        gc.callbacks.insert(0, self._on_collection)

    # --- thresholds ---------------------------------------------------------------------

    def thresholds(self) -> tuple[int, int, int]:
        """The thresholds the toolkit collects by (the application's, not the backstop's)."""
        self._follow_application_thresholds()
        return self._base

    def _install_thresholds(self) -> None:
        first, second, third = self._base
        self._installed = (first * OVERDUE_FACTOR, second, third)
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
        """At a moment that may be one of rule 1: take back what waits, and collect
        the generation the interpreter would collect now, if any. The caller has
        seen the youngest count past ``young_threshold`` or ``waits`` set."""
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
        if self._held:
            self._held.clear()
            generation = max(self._held_generation, -1 if generation is None else generation)
            self._held_generation = 0
        self.waits = False
        if generation is not None:
            self._collect(generation)

    def _due_generation(self) -> int | None:
        """The oldest generation past its threshold, as the interpreter picks it."""
        thresholds, counts = self._base, gc.get_count()
        young_due = thresholds[0] != 0 and counts[0] > thresholds[0]
        if not young_due:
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

    # --- every collection (rules 3 and 4) ------------------------------------------------------

    def _on_collection(self, phase: str, info: dict[str, int]) -> None:
        if phase == "start":
            self._starting(info)
        elif self._restore_flags is not None:
            self._stopped(info)

    def _starting(self, info: dict[str, int]) -> None:
        self._collections += 1
        if (
            threading.get_ident() == self.gui_ident
            and self._held
            and info.get("generation", 0) >= self._held_generation
            and self.quiet_moment()
        ):
            # A collection that reaches what waits, at a moment of rule 1 (the
            # application's own gc.collect(), say): what waits goes with it.
            self._held.clear()
            self._held_generation = 0
            self.waits = False
        flags = gc.get_debug()
        if flags & _HELD_AS_IS:
            return  # the application keeps all garbage itself
        self._restore_flags = flags
        self._found_from = len(self._garbage)
        gc.set_debug(flags | _HELD_AS_IS)

    def _stopped(self, info: dict[str, int]) -> None:
        flags, self._restore_flags = self._restore_flags, None
        assert flags is not None
        gc.set_debug(flags)
        garbage = self._garbage
        # The uncollectable objects come last, and stay where the interpreter put them.
        end = len(garbage) - info.get("uncollectable", 0)
        found = garbage[self._found_from : end]
        del garbage[self._found_from : end]
        generation = info.get("generation", 2)
        if self._held and generation >= self._held_generation:
            self._held_generation = min(generation + 1, 2)  # survivors move up
        if not found:
            return
        try:
            kept = _collect.split_garbage(found, _SHIBOKEN_OBJECT, self._must_wait_test())
        except BaseException:
            self._hold(found, generation)  # nothing is freed where it cannot be
            raise
        del found
        if kept:
            self._hold(kept, generation)

    def _must_wait_test(self) -> Callable[[object], bool]:
        """What, among the Qt objects a collection found, must not be freed now."""
        if threading.get_ident() != self.gui_ident:
            return shiboken6.isValid
        quiet: bool | None = None

        def must_wait(candidate: object) -> bool:
            nonlocal quiet
            if not _owned_live_qobject(candidate):
                return False
            if quiet is None:
                quiet = self.quiet_moment()
            return not quiet

        return must_wait

    def _hold(self, objects: list[object], generation: int) -> None:
        self._held.append(objects)
        self._held_generation = max(self._held_generation, min(generation + 1, 2))
        self.waits = True
        if threading.get_ident() != self.gui_ident:
            self._wake_gui_thread()

    def _wake_gui_thread(self) -> None:
        # Any posted event makes the loop run once and then wait again: a moment of rule 1.
        QCoreApplication.postEvent(self._waker, QEvent(QEvent.Type.User))

    # --- stepping back ----------------------------------------------------------------------

    def stop(self) -> None:
        """Hand collection back to the interpreter as it was."""
        if self._on_collection in gc.callbacks:
            gc.callbacks.remove(self._on_collection)
        if self._restore_flags is not None:
            gc.set_debug(self._restore_flags)
            self._restore_flags = None
        if gc.get_threshold() == self._installed:
            gc.set_threshold(*self._base)
        self._held.clear()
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
