"""The help patch's detector section: its message boxes reach the recorder of the first example.

The boxes send through [s kerf-help-detector] to an [r kerf-help-detector] wired to that
[kerfgrab~]; a run that sends the recorder an unknown detector name through the same name shows
the recorder's own console line, so the route ends at the object itself.
"""

import os
import tempfile
import unittest

from pdrun import HELP, PKG, quit_after, run_pd, write_patch
from test_help import help_records

HELP_PATH = os.path.join(PKG, HELP)
ROUTE = "kerf-help-detector"


class DetectorSection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.boxes, cls.conns = help_records(HELP_PATH)

    def index(self, text):
        found = [i for i, r in self.boxes.items() if r.split(" ", 4)[-1] == text]
        self.assertEqual(len(found), 1, text)
        return found[0]

    def test_every_box_goes_to_the_first_recorder(self):
        grab = self.index("kerfgrab~ kerf-help-ring")
        receive = self.index("r " + ROUTE)
        self.assertIn((receive, 0, grab, 0), self.conns)
        sends = [i for i, r in self.boxes.items() if r.endswith(" s " + ROUTE)]
        self.assertEqual(len(sends), 2)
        for message in ("detector spectral", "detector level", "fluxthresh 8", "fluxadapt 3.5"):
            with self.subTest(message=message):
                box = self.index(message)
                self.assertTrue(self.boxes[box].startswith("#X msg "))
                self.assertTrue(any((box, 0, s, 0) in self.conns for s in sends))

    def test_the_route_reaches_the_object(self):
        with tempfile.TemporaryDirectory(prefix="kerf-help-") as tmp:
            records = quit_after(50) + [
                "#X obj 200 10 loadbang",                            # 5
                "#X msg 200 40 \\; %s detector bark" % ROUTE,       # 6
                "#X connect 5 0 6 0"]
            wrapper = write_patch(tmp, "send.pd", records)
            lines = run_pd([HELP_PATH, wrapper], path=PKG, cwd=tmp)
        text = "kerfgrab~: no detector called 'bark': the detector stays level"
        self.assertEqual([l for l in lines if l.endswith(text)], ["error: " + text])


if __name__ == "__main__":
    unittest.main()
