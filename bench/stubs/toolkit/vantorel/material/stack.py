from nulltk import Stack

__all__ = ["Stack"]
