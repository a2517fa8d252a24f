from nulltk import Component, RenderContext

__all__ = ["Component", "RenderContext"]
