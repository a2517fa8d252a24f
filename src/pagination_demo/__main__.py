"""Entry point of ``python -m pagination_demo``."""

import sys

from pagination_demo.app import main

sys.exit(main())
