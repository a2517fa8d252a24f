"""Material components: ``Stack``, ``Typography``, ``TextField``, ``MenuItem``,
``IconButton``, ``Iconify``, ``PageJump``, and their base ``Component``; and
``PageProxyModel``, the item model of one page that follows a footer's states.

Each lives in its own module (``vantorel.material.stack`` and so on); this
package imports none of them by itself.
"""
