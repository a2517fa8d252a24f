from nulltk import QFrame, QHBoxLayout, QWidget

__all__ = ["QFrame", "QHBoxLayout", "QWidget"]
