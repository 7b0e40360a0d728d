import sys

from tovik_mask_tools.cli import main

sys.exit(main())
