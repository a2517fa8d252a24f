"""Stub package of the footer: the stub serializer here, the compiled module
from bench/.build/native (copied there by the harness)."""

from pathlib import Path

__path__.append(str(Path(__file__).resolve().parents[5] / ".build" / "native"))
