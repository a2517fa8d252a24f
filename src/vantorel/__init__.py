"""A small declarative widget toolkit on Qt for Python.

``vantorel.hooks`` has the observable ``State``, the ``useState`` and
``useEffect`` hooks and ``refresh``; ``vantorel.material`` has the components.
"""
