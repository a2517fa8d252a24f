"""Material components: ``Stack``, ``Typography``, ``TextField``, ``MenuItem``,
``IconButton``, ``Iconify``, ``PageJump``, and their base ``Component``.

Each lives in its own module (``vantorel.material.stack`` and so on); this
package imports none of them by itself.
"""
