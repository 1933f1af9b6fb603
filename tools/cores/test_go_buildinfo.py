#!/usr/bin/env python3
"""Tests of go_buildinfo.py: it reads what `go version -m` reads, and refuses what is no Go
program. ZOLVO_CORES_DIR, when set, adds the cores that build-cores.sh checks with it."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent


def buildinfo(path):
    return subprocess.run([sys.executable, str(HERE / "go_buildinfo.py"), str(path)],
                          capture_output=True, text=True, timeout=60)


class GoBuildInfoTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("go"), "no Go to compare with")
    def test_prints_what_go_version_prints(self):
        with tempfile.TemporaryDirectory() as tmp:
            (Path(tmp) / "go.mod").write_text("module example.test/hello\n\ngo 1.19\n")
            (Path(tmp) / "main.go").write_text("package main\n\nfunc main() {}\n")
            programs = [Path(tmp) / "hello"]
            subprocess.run(["go", "build", "-o", str(programs[0]), "."], cwd=tmp, check=True,
                           env={**os.environ, "CGO_ENABLED": "0", "GOFLAGS": "-buildvcs=false"},
                           timeout=240)
            cores = os.environ.get("ZOLVO_CORES_DIR", "")
            programs += [Path(cores) / name for name in ("sing-box", "libxray-core.so")
                         if cores and (Path(cores) / name).exists()]
            for program in programs:
                with self.subTest(program.name):
                    want = subprocess.run(["go", "version", "-m", str(program)], check=True,
                                          capture_output=True, text=True, timeout=60).stdout
                    got = buildinfo(program)
                    self.assertEqual((got.returncode, got.stdout), (0, want))
                    self.assertIn("\tpath\t", got.stdout)

    def test_refuses_what_is_no_go_program(self):
        with tempfile.TemporaryDirectory() as tmp:
            text = Path(tmp) / "text"
            text.write_text("#!/bin/sh\n")
            for path, why in ((Path("/bin/sh"), "no Go build information"),
                              (text, "not an ELF file"), (Path(tmp) / "missing", "No such file")):
                with self.subTest(path.name):
                    result = buildinfo(path)
                    self.assertEqual((result.returncode, result.stdout), (1, ""))
                    self.assertIn(why, result.stderr)


if __name__ == "__main__":
    unittest.main()
