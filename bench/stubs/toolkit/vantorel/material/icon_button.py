from nulltk import IconButton

__all__ = ["IconButton"]
