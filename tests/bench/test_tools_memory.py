"""bench/tools_memory.py's measuring of one command: its exit status, its output, its memory.

Run from the repository root:  python3 -m unittest discover -s tests/bench
"""

import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "bench"))
import tools_memory  # noqa: E402


class Measure(unittest.TestCase):
    def test_a_command_that_runs(self):
        text = "x" * 100000     # more than a pipe holds: read while the command runs
        code = "import sys; sys.stdout.write(%r); sys.exit(3)" % text
        wall, peak, largest, status, out = tools_memory.measure([sys.executable, "-c", code], dict(os.environ))
        self.assertEqual((status, out), (3, text))
        self.assertGreater(largest, 0)
        self.assertGreaterEqual(wall, 0)

    def test_a_command_that_cannot_start(self):
        # the forked child ends with status 127 and never goes on with the caller's code
        parent = os.getpid()
        result = tools_memory.measure([os.path.join(HERE, "no-such-program")], dict(os.environ))
        self.assertEqual(os.getpid(), parent)
        self.assertEqual(result[3:], (127, ""))


if __name__ == "__main__":
    unittest.main()
