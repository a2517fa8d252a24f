from nulltk import Iconify

__all__ = ["Iconify"]
