"""Entry point of ``python -m vantorel.demo``."""

import sys

from vantorel.demo.app import main

sys.exit(main())
