from nulltk import Signal

__all__ = ["Signal"]
