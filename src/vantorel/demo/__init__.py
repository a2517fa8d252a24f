"""A small table viewer with the pagination footer under its table.

Run it with ``python -m vantorel.demo``; ``--screenshot FILE.png`` (or the
lack of a display) renders it offscreen and saves a picture instead.
"""
