"""A small declarative widget toolkit on Qt for Python.

``vantorel.hooks`` has the observable ``State`` and the ``useState`` and
``useEffect`` hooks; ``vantorel.material`` has the components.
"""
