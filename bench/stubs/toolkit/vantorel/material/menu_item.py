from nulltk import MenuItem

__all__ = ["MenuItem"]
