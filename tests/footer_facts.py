"""Fixed facts of the compiled footer that several tests check against.

Each value is the module's own text, kept once here so that a test, the
stand-ins it runs against and the bench's peer check cannot drift apart.
"""

MODULE_NAME = "vantorel.material.table_pagination.table_pagination"

# Printed, followed by the page and the page count, on each next-page press.
NEXT_PAGE_LINE = "_handel_next_page_________________"
# The report of a next-page line that could not be written (paging goes on).
NEXT_LINE_LOST = "Exception ignored while writing the next-page trace line"

# What the serializer sets on an instance; the class defines none of them.
PROPERTIES = (
    "_count",
    "_page",
    "_rowsPerPage",
    "_rowsPerPageOptions",
    "_onPageChange",
    "_onRowsPerPageChange",
    "_children",
)

# What a render sets on the footer itself: the three view states and their setters.
OWN_ATTRIBUTES = (
    "totalPages",
    "setTotalPages",
    "previous_enable",
    "set_previous_enable",
    "next_enable",
    "set_next_enable",
)

# The toolkit components the module looks up in its own namespace at each use.
COMPONENT_NAMES = ("Stack", "Typography", "TextField", "MenuItem", "IconButton", "Iconify")

# The accessible names of a footer with a page jump among its children, in the
# order they are drawn and Tab visits them.
TAB_ORDER_WITH_PAGE_JUMP = (
    "First page",
    "Go to page",
    "Last page",
    "row per page",
    "Previous page",
    "Next page",
)
