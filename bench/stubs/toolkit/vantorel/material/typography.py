from nulltk import Typography

__all__ = ["Typography"]
