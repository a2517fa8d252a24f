from nulltk import State, useEffect, useState

__all__ = ["State", "useEffect", "useState"]
