"""A small declarative widget toolkit on Qt for Python.

``vantorel.hooks`` has the observable ``State``, the ``useState`` and
``useEffect`` hooks and ``refresh``; ``vantorel.material`` has the components.
"""

from vantorel import _until_qt

# The state rules learn of Qt as soon as it is in use.
_until_qt.install()
