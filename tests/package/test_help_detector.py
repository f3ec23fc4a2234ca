"""The help patch's detector section, [pd two-detectors]: its message boxes reach the recorder of
the main window's example.

The boxes send through [s kerf-help-grab] to an [r kerf-help-grab] wired to that [kerfgrab~]; a
run that sends the recorder an unknown detector name through the same name shows the recorder's
own console line, so the route ends at the object itself.
"""

import os
import tempfile
import unittest

from pdrun import HELP, PKG, quit_after, run_pd, write_patch
from test_help import canvases, find_box

HELP_PATH = os.path.join(PKG, HELP)
ROUTE = "kerf-help-grab"


class DetectorSection(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.canvases = canvases(HELP_PATH)

    def test_every_box_goes_to_the_first_recorder(self):
        boxes, conns = self.canvases[None]
        self.assertIn((find_box(boxes, "r " + ROUTE), 0, find_box(boxes, "kerfgrab~ kerf-help-ring"), 0),
                      conns)
        boxes, conns = self.canvases["two-detectors"]
        send = find_box(boxes, "s " + ROUTE)
        for message in ("detector spectral", "detector level", "fluxthresh 8", "fluxadapt 4.5"):
            with self.subTest(message=message):
                box = find_box(boxes, message)
                self.assertTrue(boxes[box].startswith("#X msg "))
                self.assertIn((box, 0, send, 0), conns)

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
