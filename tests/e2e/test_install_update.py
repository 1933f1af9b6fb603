#!/usr/bin/env python3
"""Installs the client's Debian package on this machine, signs in through its window, and
updates it twice through its own update screen: to a newer .deb, then to a newer .tar.gz. Each
update downloads from the stand-in service, checks the digest, installs with administrator
rights (a pkexec that runs its command directly: the test is root, and no polkit agent runs
here) and restarts the program from /opt/zolvo-vpn, which must then show its new version.
Last the package is removed and nothing of it may remain.

usage: test_install_update.py SOURCE_DIR PACKAGES_DIR
PACKAGES_DIR holds what tests/e2e/make-test-packages.sh made. Exit status 77: skipped."""

import fcntl
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Atspi, Desktop, Failure, end_process, find, press, type_into, wait_for  # noqa: E402,E501
import desktop as ui  # noqa: E402

SKIP = 77
OPT = pathlib.Path("/opt/zolvo-vpn")
# Everything the packages put on the system outside /opt/zolvo-vpn.
SYSTEM_FILES = [
    "/usr/bin/zolvo-vpn",
    "/usr/share/applications/zolvovpn.app.desktop",
    "/usr/share/icons/hicolor/256x256/apps/zolvovpn.app.png",
    "/usr/share/metainfo/zolvovpn.app.metainfo.xml",
    "/usr/share/doc/zolvo-vpn",
    "/usr/share/man/man1/zolvo-vpn.1.gz",
    "/usr/share/lintian/overrides/zolvo-vpn",
]
LEFTOVERS = [str(OPT), str(OPT) + ".old", str(OPT) + ".new"] + SYSTEM_FILES
# Folders whose listing must be the same before the install and after the removal; the caches
# the desktop databases rebuild may change.
WATCHED = ["/opt", "/usr/bin", "/usr/share/applications", "/usr/share/metainfo",
           "/usr/share/icons/hicolor", "/usr/share/doc", "/usr/share/man/man1"]
CACHES = {"icon-theme.cache", "mimeinfo.cache"}
LOCK = "/run/lock/zolvo-vpn-e2e.lock"
# How the updater's failure messages begin.
FAILURE_TEXTS = ("Не удалось", "Нет pkexec", "Файл обновления", "Сервер вернул")


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def dpkg(*args):
    """dpkg, waiting its turn while apt or dpkg runs elsewhere on the machine."""
    deadline = time.monotonic() + 300
    while True:
        result = subprocess.run(["dpkg", *args], capture_output=True, text=True)
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            break
        time.sleep(2)
    if result.returncode != 0:
        raise Failure(f"dpkg {' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def package_status():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "zolvo-vpn"],
                            capture_output=True, text=True)
    return result.stdout.strip() if result.returncode == 0 else ""


def installed():
    return " installed " in package_status() + " "


def snapshot():
    listing = set()
    for top in WATCHED:
        for dirpath, dirnames, filenames in os.walk(top):
            for name in dirnames + filenames:
                if name not in CACHES:
                    listing.add(os.path.join(dirpath, name))
    return listing


def check_installation(version):
    """The installed tree: root's, not writable by others, sing-box and the kill switch's
    helper with their capabilities."""
    for path in [OPT, *OPT.rglob("*")]:
        info = path.lstat()
        if info.st_uid != 0 or info.st_gid != 0:
            raise Failure(f"{path} is not owned by root")
        if not path.is_symlink() and info.st_mode & 0o022:
            raise Failure(f"{path} is writable by others ({oct(info.st_mode)})")
    needed = {"sing-box": ("cap_net_admin", "cap_net_bind_service", "cap_net_raw"),
              "kill-switch": ("cap_net_admin",)}
    for program, capabilities in needed.items():
        caps = run(["getcap", str(OPT / "cores" / program)])
        for cap in capabilities:
            if cap not in caps:
                raise Failure(f"cores/{program} lacks {cap}: {caps.strip()!r}")
    if os.path.realpath("/usr/bin/zolvo-vpn") != str(OPT / "launcher"):
        raise Failure("zolvo-vpn on PATH is not /opt/zolvo-vpn/launcher")
    log(f"installed tree of {version} checked")


class Run:
    def __init__(self, source, packages):
        self.source = pathlib.Path(source).resolve()
        self.packages = pathlib.Path(packages).resolve()
        self.versions = json.loads((self.packages / "versions.json").read_text())
        self.tmp = pathlib.Path(tempfile.mkdtemp(prefix="zolvo-e2e-"))
        self.logs = self.tmp / "logs"
        self.logs.mkdir()
        self.children = []
        self.foreign_pids = []  # programs our client started in its place (relaunches)
        self.desktop = None
        self.service = None
        self.app = None  # the window driven last, for the failure report

    # --- the pieces around the client -------------------------------------------------------

    def start_service(self):
        data = self.tmp / "service.json"
        data.write_text(json.dumps({"accounts": [{
            "login": "e2e", "password": "e2e-password",
            "profile": json.loads((self.source / "tools/dev-service/demo.json")
                                  .read_text())["accounts"][0]["profile"]}]}))
        self.service = subprocess.Popen(
            [sys.executable, str(self.source / "tools/dev-service/dev_service.py"),
             "--data", str(data), "--host", "127.0.0.1", "--port", "0", "--quiet"],
            stdout=subprocess.PIPE, stderr=open(self.logs / "service.log", "wb"))
        self.children.append(self.service)
        line = self.service.stdout.readline().decode().strip()
        if not line.startswith("listening on "):
            raise Failure(f"the stand-in service did not start: {line!r}")
        self.url = line.removeprefix("listening on ")
        log(f"service at {self.url}")

    def offer(self, file, version):
        request = json.dumps({"update": {"version": version, "file": str(file), "notes": [
            {"version": version, "notes": "Проверочная сборка"}]}}).encode()
        urllib.request.urlopen(urllib.request.Request(
            self.url + "/_test/data", data=request, method="POST",
            headers={"Content-Type": "application/json"}), timeout=10).read()
        log(f"service offers {version}: {file.name}")

    def client_env(self):
        home = self.tmp / "home"
        data_home = home / ".local/share"
        support = data_home / "zolvovpn.app"
        if not support.exists():
            support.mkdir(parents=True, mode=0o700)
            # The service's address before sign-in too: the start-up update check goes there.
            (support / "prefs.json").write_text(json.dumps({"api_url": self.url}))
        stand_in = self.tmp / "bin"
        if not stand_in.exists():
            stand_in.mkdir()
            pkexec = stand_in / "pkexec"
            pkexec.write_text('#!/bin/sh\n# Root already: run the command as pkexec would.\n'
                              'exec "$@"\n')
            pkexec.chmod(0o755)
        (self.tmp / "tmp").mkdir(exist_ok=True)
        return {**os.environ, "HOME": str(home), "XDG_DATA_HOME": str(data_home),
                "XDG_CONFIG_HOME": str(home / ".config"), "XDG_CACHE_HOME": str(home / ".cache"),
                "TMPDIR": str(self.tmp / "tmp"), "GSETTINGS_BACKEND": "memory",
                "PATH": f"{stand_in}:{os.environ.get('PATH', '/usr/bin:/bin')}"}

    # --- the client -------------------------------------------------------------------------

    def start_client(self):
        client = subprocess.Popen(["zolvo-vpn"], env=self.client_env(),
                                  stdout=open(self.logs / "client.log", "ab"),
                                  stderr=subprocess.STDOUT)
        self.children.append(client)
        app = wait_for("the client's window on the accessibility bus",
                       lambda: ui.application_of(client.pid), 60)
        if os.readlink(f"/proc/{client.pid}/exe") != str(OPT / "launcher"):
            raise Failure("zolvo-vpn did not start the installed /opt/zolvo-vpn/launcher")
        self.app = app
        return client, app

    def relaunched(self, old_pid):
        """The program the updater started in place of `old_pid`, from /opt/zolvo-vpn."""
        def new_app():
            for app in ui.applications():
                try:
                    pid = app.get_process_id()
                except Exception:
                    continue
                if pid in (old_pid, *self.foreign_pids) or pid == os.getpid():
                    continue
                try:
                    exe = os.readlink(f"/proc/{pid}/exe")
                except OSError:
                    continue
                if exe == str(OPT / "launcher"):
                    return pid, app
            return None
        pid, app = wait_for("the relaunched client", new_app, 60)
        self.foreign_pids.append(pid)
        self.app = app
        return pid, app

    def version_shown(self, app, version):
        wait_for(f"the version v{version} in the window",
                 lambda: find(app, Atspi.Role.LABEL, "v" + version), 30)
        log(f"the window shows v{version}")

    def sign_in(self, app):
        login = wait_for("the login field", lambda: find(app, Atspi.Role.TEXT, "Логин"), 30)
        type_into(login, "e2e")
        type_into(find(app, Atspi.Role.PASSWORD_TEXT, "Пароль"), "e2e-password")
        press(find(app, Atspi.Role.PUSH_BUTTON, "Изменить адрес сервера"))
        address = wait_for("the address field",
                           lambda: find(app, Atspi.Role.TEXT, "Адрес сервера"), 10)
        type_into(address, self.url)
        press(find(app, Atspi.Role.PUSH_BUTTON, "ВОЙТИ"))
        log("signed in through the window")

    def update_through_window(self, app, pid, version):
        """From the home screen's banner to the update screen's button; the client then ends."""
        # The banner's own "Обновить", beside its text (the header has a refresh button so named).
        offer = wait_for(f"the update banner for {version}",
                         lambda: find(app, Atspi.Role.LABEL, f"Доступна версия {version}"), 60)
        press(find(offer.get_parent(), Atspi.Role.PUSH_BUTTON, "Обновить"))
        press(wait_for("the update button",
                       lambda: find(app, Atspi.Role.PUSH_BUTTON, "ОБНОВИТЬ"), 20))
        log(f"update to {version} pressed")

        def ended():
            if not os.path.exists(f"/proc/{pid}"):
                return True
            for child in self.children:
                if child.pid == pid and child.poll() is not None:
                    return True
            # A failed run shows its message under the button instead.
            error = ui.find_where(app, lambda node: node.get_role() == Atspi.Role.LABEL and (
                node.get_name() or "").startswith(FAILURE_TEXTS))
            if error:
                raise Failure(f"the update screen shows: {error.get_name()}")
            return False
        wait_for("the old client to end after installing", ended, 180, 0.05)

    # --- the run ----------------------------------------------------------------------------

    def main(self):
        before = snapshot()
        base, next_deb, next_archive = (self.versions[k] for k in ("base", "deb", "archive"))
        self.desktop = Desktop(str(self.source / "tests/dbus/session.conf"), str(self.logs))
        self.start_service()

        dpkg("-i", str(self.packages / base["deb"]))
        log(f"dpkg -i {base['deb']}: {package_status()}")
        check_installation(base["version"])

        self.offer(self.packages / next_deb["deb"], next_deb["version"])
        client, app = self.start_client()
        self.sign_in(app)
        wait_for("the home screen", lambda: find(app, Atspi.Role.LABEL, "v" + base["version"]), 30)
        self.update_through_window(app, client.pid, next_deb["version"])
        # Offered before the new build starts, so that its start-up check sees the archive.
        self.offer(self.packages / next_archive["archive"], next_archive["version"])
        pid, app = self.relaunched(client.pid)
        self.version_shown(app, next_deb["version"])
        if package_status() != f"install ok installed {next_deb['version']}":
            raise Failure(f"dpkg reports {package_status()!r} after the update")
        check_installation(next_deb["version"])

        self.update_through_window(app, pid, next_archive["version"])
        new_pid, app = self.relaunched(pid)
        self.version_shown(app, next_archive["version"])
        wait_for("/opt/zolvo-vpn.old to go once the old client ended",
                 lambda: not os.path.exists(str(OPT) + ".old"), 30)
        check_installation(next_archive["version"])

        # install.sh again, by hand, while that client runs: the same tree, and the client's
        # own copy stays until it ends.
        unpacked = self.tmp / "unpacked"
        unpacked.mkdir()
        run(["tar", "-xzf", str(self.packages / next_archive["archive"]), "-C", str(unpacked)])
        run(["sh", str(unpacked / "zolvo-vpn/install.sh")])
        check_installation(next_archive["version"])
        if not os.path.exists(str(OPT) + ".old"):
            raise Failure("install.sh removed the copy the running client runs from")
        self.stop(new_pid)
        wait_for("/opt/zolvo-vpn.old to go once the client ended",
                 lambda: not os.path.exists(str(OPT) + ".old"), 30)
        log("install.sh run again: same tree, the running client's copy kept until it ended")

        dpkg("-r", "zolvo-vpn")
        left = [path for path in LEFTOVERS if os.path.lexists(path)]
        if left:
            raise Failure(f"dpkg -r left {left}")
        changed = snapshot() ^ before
        if changed:
            raise Failure(f"the system differs after dpkg -r: {sorted(changed)}")
        log("dpkg -r removed everything")

    def stop(self, pid):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        wait_for(f"process {pid} to end", lambda: not os.path.exists(f"/proc/{pid}"), 20)

    def restore(self):
        """Leaves the machine as it was: no client, no package, no files of it."""
        for pid in self.foreign_pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for child in reversed(self.children):
            end_process(child)
        if self.desktop:
            self.desktop.close()
        if package_status():
            try:
                dpkg("-P", "zolvo-vpn")
            except Failure as failure:
                print(f"restoring: {failure}", file=sys.stderr)
        for path in LEFTOVERS:
            if os.path.isdir(path) and not os.path.islink(path):
                subprocess.run(["rm", "-rf", path])
            elif os.path.lexists(path):
                os.unlink(path)
        shutil.rmtree(self.tmp, ignore_errors=True)


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("SKIP: installs a package into /opt and /usr with dpkg, which needs root",
              flush=True)
        return SKIP
    with open(LOCK, "w") as lock:
        # One run at a time on this machine: they share /opt.
        fcntl.flock(lock, fcntl.LOCK_EX)
        if package_status() or any(os.path.lexists(p) for p in LEFTOVERS):
            print("FAIL: Zolvo VPN is already installed here; the test would replace it",
                  file=sys.stderr)
            return 1
        test = Run(sys.argv[1], sys.argv[2])
        signal.signal(signal.SIGTERM, lambda *_: sys.exit("terminated"))
        try:
            test.main()
            log("PASS")
            return 0
        except Exception as failure:  # noqa: BLE001 - every failure shows the logs
            print(f"FAIL: {failure!r}", file=sys.stderr)
            if test.app is not None:
                print("--- the window\n" + "\n".join(ui.tree(test.app)), file=sys.stderr)
            for log_file in sorted(test.logs.iterdir()):
                print(f"--- {log_file.name}\n{log_file.read_text(errors='replace')[-4000:]}",
                      file=sys.stderr)
            return 1
        finally:
            test.restore()


if __name__ == "__main__":
    sys.exit(main())
