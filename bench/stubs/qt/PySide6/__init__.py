"""Stand-in for the Qt binding: only what the footer's class statement imports.

Like the binding, it brings the C++ runtime into the process, so that a
compiled module that needs it finds it loaded, as it does beside Qt.
"""

import ctypes

try:
    ctypes.CDLL("libstdc++.so.6")
except OSError:  # not a glibc system: the module loads it itself
    pass
