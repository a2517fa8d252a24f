"""Qt's namespace ``Qt`` and the enums of ``QEvent``, looked up in Qt for Python
only when first used.

Qt for Python makes each of its classes and namespaces at the first look-up of
its name, and some cost much: the ``Qt`` namespace, with every enum of Qt, is a
sixth of what importing QtWidgets costs. The toolkit's modules take these from
here (for their attributes only), so that importing them leaves that to the
first widget built; each attribute is looked up once, then found here.
"""

import importlib
import threading
from typing import TYPE_CHECKING

__all__ = ["QEvent", "Qt"]

# Qt for Python builds its enums on first use, and a first use on two threads at
# once can fail: the toolkit's own first uses take turns.
_first_use = threading.Lock()


class _Lazy:
    def __init__(self, module: str, name: str) -> None:
        self._where = (module, name)

    def __getattr__(self, attribute: str) -> object:
        with _first_use:
            module, name = self._where
            value = getattr(getattr(importlib.import_module(module), name), attribute)
            setattr(self, attribute, value)
        return value


if TYPE_CHECKING:
    from PySide6.QtCore import QEvent, Qt
else:
    Qt = _Lazy("PySide6.QtCore", "Qt")
    QEvent = _Lazy("PySide6.QtCore", "QEvent")
