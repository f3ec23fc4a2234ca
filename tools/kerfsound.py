#!/usr/bin/python3
"""kerf's example sound, written to a WAV file (see kerftools/sound.py and --help)."""

import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from kerftools.cli import kerfsound as main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
