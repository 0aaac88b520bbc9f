import sys

from zarn.cli import main

sys.exit(main())
