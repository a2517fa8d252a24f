"""The pagination footer of a data table.

The widget class ``TablePagination`` lives in the compiled module
``vantorel.material.table_pagination.table_pagination``; ``_serializer`` holds
the base that turns its constructor keywords into pagination properties.
"""
