"""`python -m talvopy`: see `python -m talvopy --help`."""

import sys

from .cli import main

sys.exit(main())
