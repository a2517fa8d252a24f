"""The bench's plain-Python footer, loaded as the reference the compiled module is compared with.

``bench/peer_python/table_pagination_py.py`` does what the compiled module does,
read for read and call for call, and looks its toolkit names up in its own
module globals: a test installs its stand-ins there as it does in the compiled
module's namespace, and renders an instance of each module's class.
"""

import importlib.util
import sys
from pathlib import Path
from types import ModuleType

from vantorel.material.table_pagination import table_pagination as footer_module

PEER_PATH = Path(__file__).resolve().parents[1] / "bench" / "peer_python" / "table_pagination_py.py"
PEER_MODULE_NAME = "table_pagination_py"


def _load() -> ModuleType:
    spec = importlib.util.spec_from_file_location(PEER_MODULE_NAME, PEER_PATH)
    assert spec is not None and spec.loader is not None, f"no peer at {PEER_PATH}"
    module = importlib.util.module_from_spec(spec)
    sys.modules[PEER_MODULE_NAME] = module
    try:
        spec.loader.exec_module(module)
    except BaseException:
        del sys.modules[PEER_MODULE_NAME]
        raise
    return module


peer_module = sys.modules.get(PEER_MODULE_NAME) or _load()

# The module each side of a comparison renders with and installs its stand-ins in.
SIDE_MODULES = {"compiled": footer_module, "reference": peer_module}
