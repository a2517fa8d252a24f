from nulltk import TextField

__all__ = ["TextField"]
