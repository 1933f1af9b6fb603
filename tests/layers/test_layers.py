#!/usr/bin/env python3
"""The application's includes follow the layers, and the check finds those that do not."""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
APP = HERE.parent.parent / "app"


def check(app):
    return subprocess.run([sys.executable, str(HERE / "check_layers.py"), str(app)],
                          capture_output=True, text=True, timeout=60)


class Layers(unittest.TestCase):
    def test_the_application_includes_nothing_from_above(self):
        result = check(APP)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.returncode, 0)

    def test_includes_up_the_layers_and_unknown_folders_are_reported(self):
        cases = {
            # folder/file: text, and what the check says of it (None: nothing)
            "ui/assets.cc": ('#include "platform/paths.h"\n', "ui may not include platform/paths.h"),
            "services/state.h": ('#include <gtk/gtk.h>\n#include "models/profile.h"\n'
                                 '  #  include "tray/desktop_tray.h"\n',
                                 "services may not include tray/desktop_tray.h"),
            "platform/engine.cc": ('// #include "ui/x.h" is text, not an include\n'
                                   '#include "platform/paths.h"\n#include "async/task.h"\n', None),
            "tray/menu.cc": ('#include "screens/screen.h"\n', "tray may not include screens/screen.h"),
            "main/main.cc": ('#include "tray/desktop_tray.h"\n#include "appcore.h"\n', None),
            "widgets/x.cc": ("", "widgets/ has no place in the layers"),
        }
        with tempfile.TemporaryDirectory() as root:
            app = Path(root) / "app"
            for name, (text, _) in cases.items():
                (app / name).parent.mkdir(parents=True, exist_ok=True)
                (app / name).write_text(text)
            result = check(app)
        self.assertEqual(result.returncode, 1)
        reported = result.stdout.splitlines()
        expected = sorted(said for _, said in cases.values() if said)
        self.assertEqual(sorted(line.split(": ", 1)[1] for line in reported), expected)
        self.assertIn("app/services/state.h:3: ", result.stdout)


if __name__ == "__main__":
    unittest.main()
