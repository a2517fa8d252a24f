from nulltk import Serializer

__all__ = ["Serializer"]
