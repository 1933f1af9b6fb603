#!/usr/bin/env python3
"""./dev run by an ordinary user on a machine that lacks one piece: every command stops at once
with a message that says what to install or run, and builds nothing."""

import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# What ./dev reads before it builds anything.
COPIED = ["dev", "CMakeLists.txt", "CMakePresets.json", "tools/cores"]
SYSTEM_PATH = ["/usr/local/bin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/sbin", "/sbin"]
NOBODY = 65534


class DevMessagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="dev-messages-"))
        cls.tmp.chmod(0o755)
        # A copy the ordinary user can read, wherever the checkout lies.
        cls.repo = cls.tmp / "repo"
        for name in COPIED:
            source, target = ROOT / name, cls.repo / name
            target.parent.mkdir(parents=True, exist_ok=True)
            if source.is_dir():
                shutil.copytree(source, target, ignore=shutil.ignore_patterns("__pycache__"))
            else:
                shutil.copy2(source, target)
        for directory, _, _ in os.walk(cls.tmp):
            os.chmod(directory, 0o755)
        cls.home = cls.tmp / "home"
        cls.home.mkdir(mode=0o777)
        cls.home.chmod(0o777)
        # Root hides faults: as root, the commands run as nobody.
        cls.user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] \
            if os.geteuid() == 0 else []

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def path_without(self, missing, stubs=None):
        """A folder for PATH with the system's programs less `missing` (and never sudo), and
        `stubs`: name -> shell script."""
        folder = Path(tempfile.mkdtemp(dir=self.tmp, prefix="bin-"))
        folder.chmod(0o755)
        left_out = {"sudo", *missing, *(stubs or {})}
        for directory in SYSTEM_PATH:
            if not os.path.isdir(directory):
                continue
            for name in os.listdir(directory):
                link = folder / name
                if name not in left_out and not link.exists() and not link.is_symlink():
                    link.symlink_to(os.path.join(directory, name))
        for name, script in (stubs or {}).items():
            (folder / name).write_text("#!/bin/sh\n" + script)
            (folder / name).chmod(0o755)
        return str(folder)

    def dev(self, command, path):
        shutil.rmtree(self.repo / "build", ignore_errors=True)
        env = ["env", "-i", f"PATH={path}", f"HOME={self.home}", f"ZOLVO_CACHE={self.home}/cache"]
        result = subprocess.run([*self.user, *env, str(self.repo / "dev"), command],
                                capture_output=True, text=True, timeout=300, cwd=self.tmp)
        self.assertNotEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("command not found", result.stderr)
        self.assertNotIn("CMake", result.stderr)
        self.assertFalse((self.repo / "build").exists(), "it went on to build")
        return result.stderr

    def test_missing_debian_packages_without_sudo(self):
        # dpkg knows every package but these two.
        installed = 'case "$3" in libgtest-dev|xvfb) exit 1 ;; esac\nprintf "install ok installed"\n'
        path = self.path_without([], {"dpkg-query": installed})
        for command in ("demo", "run", "test", "build", "deps"):
            with self.subTest(command):
                message = self.dev(command, path)
                self.assertIn("sudo is not installed", message)
                self.assertIn("apt-get install libgtest-dev xvfb\n", message)
                self.assertIn(f"run ./dev {command} again", message)

    def test_a_machine_without_apt(self):
        path = self.path_without(["dpkg-query", "apt-get"])
        for command in ("demo", "test"):
            with self.subTest(command):
                message = self.dev(command, path)
                self.assertIn("./dev installs what it needs with apt", message)
                self.assertIn("libgtk-3-dev", message)

    def test_no_bundle_or_build_without_the_outside_programs(self):
        everything = {"dpkg-query": 'printf "install ok installed"\n'}
        cases = [("cc", "cc is needed (Debian: apt-get install build-essential)"),
                 ("python3", "python3 is needed (Debian: apt-get install python3)")]
        for program, hint in cases:
            path = self.path_without([program], everything)
            for command in ("demo", "run", "test", "build"):
                with self.subTest(program=program, command=command):
                    message = self.dev(command, path)
                    self.assertIn(hint, message)
                    self.assertIn("dev: the outside programs could not be had", message)


if __name__ == "__main__":
    unittest.main()
