#!/usr/bin/env python3
"""Installs the client's Debian package on this machine, signs in through its window, and
updates it twice through its own update screen: to a newer .deb, then to a newer .tar.gz. Each
update downloads from the stand-in service, checks the digest, installs with administrator
rights (a pkexec that runs its command directly: the test is root, and no polkit agent runs
here) and restarts the program from /opt/zolvo-vpn, which must then show its new version.
Last the package is removed, in a network namespace of the run's own that holds a kill
switch's block, which the removal must lift, and nothing of it may remain.

The install is done for a test user behind sudo, whom the package puts into the gate's group
zolvo-vpn: right after it, without logging in again, that user's client sets the kill switch's
block and brings up sing-box's TUN interface through the installed gate, and the user lifts the
block from the window; a second test user outside the group is told which command lets him in
and can use neither program (connect_as_user.py, each in a network namespace of its own). The
gate's modes, group and capabilities are checked after the install and after each update. The
test users go at the end, and the group is left as it was found.

usage: test_install_update.py SOURCE_DIR PACKAGES_DIR
PACKAGES_DIR holds what tests/e2e/make-test-packages.sh made. Exit status 77: skipped."""

import fcntl
import grp
import json
import os
import pathlib
import pwd
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Atspi, Desktop, Failure, end_process, find, press, wait_for  # noqa: E402
import desktop as ui  # noqa: E402
import stand_in  # noqa: E402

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
GROUP = "zolvo-vpn"
# The gate's files: mode, and root with the group as owners.
GATED = {OPT / "cores/core-guard": 0o2755, OPT / "cores/sing-box": 0o750,
         OPT / "cores/kill-switch": 0o750}
# The kill switch's block as nftables lists it.
BLOCK_TABLE = "table inet zolvovpn"
# What the gated programs hold.
CAPABILITIES = {OPT / "cores/sing-box": ("cap_net_admin", "cap_net_bind_service", "cap_net_raw"),
                OPT / "cores/kill-switch": ("cap_net_admin",)}
# The test users: the one who installs behind sudo, and one outside the group.
USERS = {"allowed": "zolvo-e2e-in", "refused": "zolvo-e2e-out"}
# How the updater's failure messages begin.
FAILURE_TEXTS = ("Не удалось", "Нет pkexec", "Файл обновления", "Сервер вернул")


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)


def run(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise Failure(f"{' '.join(argv)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def dpkg(*args, env=None, netns=None):
    """dpkg, waiting its turn while apt or dpkg runs elsewhere on the machine; in the network
    namespace `netns` when given."""
    inside = ["ip", "netns", "exec", netns] if netns else []
    deadline = time.monotonic() + 300
    while True:
        result = subprocess.run([*inside, "dpkg", *args], capture_output=True, text=True, env=env)
        if result.returncode == 0 or "lock" not in result.stderr or time.monotonic() > deadline:
            break
        time.sleep(2)
    if result.returncode != 0:
        raise Failure(f"dpkg {' '.join(args)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def package_status():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "zolvo-vpn"],
                            capture_output=True, text=True)
    status = result.stdout.strip() if result.returncode == 0 else ""
    # dpkg keeps a record of a package whose install failed and was undone: nothing of it is here.
    return "" if " not-installed" in status + " " else status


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


def group_entry():
    """The gate's group as (gid, members), or None."""
    try:
        entry = grp.getgrnam(GROUP)
    except KeyError:
        return None
    return entry.gr_gid, sorted(entry.gr_mem)


def check_installation(version, members):
    """The installed tree: root's, not writable by others; the gate's files root:zolvo-vpn with
    their modes, sing-box and the kill switch's helper with their capabilities; the group
    holding `members`."""
    entry = group_entry()
    if entry is None:
        raise Failure(f"there is no group {GROUP}")
    if entry[1] != sorted(members):
        raise Failure(f"the group {GROUP} holds {entry[1]}, not {sorted(members)}")
    for path in [OPT, *OPT.rglob("*")]:
        info = path.lstat()
        group = entry[0] if path in GATED else 0
        if info.st_uid != 0 or info.st_gid != group:
            raise Failure(f"{path} is owned by {info.st_uid}:{info.st_gid}, not 0:{group}")
        mode = stat.S_IMODE(info.st_mode)
        if path in GATED:
            if mode != GATED[path]:
                raise Failure(f"{path} has mode {oct(mode)}, not {oct(GATED[path])}")
        elif not path.is_symlink() and mode & (0o022 | stat.S_ISUID | stat.S_ISGID):
            raise Failure(f"{path} is writable by others or setuid/setgid ({oct(mode)})")
    for path, capabilities in CAPABILITIES.items():
        caps = run(["getcap", str(path)])
        for cap in capabilities:
            if cap not in caps:
                raise Failure(f"{path} lacks {cap}: {caps.strip()!r}")
    if os.path.realpath("/usr/bin/zolvo-vpn") != str(OPT / "launcher"):
        raise Failure("zolvo-vpn on PATH is not /opt/zolvo-vpn/launcher")
    log(f"installed tree of {version} checked: the gate's modes and group, {GROUP} = {members}")


def statoverrides():
    result = subprocess.run(["dpkg-statoverride", "--list", str(OPT) + "/*"],
                            capture_output=True, text=True)
    return result.stdout.strip()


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
        self.group_before = group_entry()
        self.users = {}  # role: login, for those made
        self.namespaces = []

    # --- the pieces around the client -------------------------------------------------------

    def start_service(self):
        self.service, self.url = stand_in.start_service(self.source, self.tmp,
                                                        self.logs / "service.log")
        self.children.append(self.service)
        log(f"service at {self.url}")

    def offer(self, file, version):
        request = json.dumps({"update": {"version": version, "file": str(file), "notes": [
            {"version": version, "notes": "Проверочная сборка"}]}}).encode()
        urllib.request.urlopen(urllib.request.Request(
            self.url + "/_test/data", data=request, method="POST",
            headers={"Content-Type": "application/json"}), timeout=10).read()
        log(f"service offers {version}: {file.name}")

    def client_env(self):
        bin_dir = self.tmp / "bin"
        if not bin_dir.exists():
            bin_dir.mkdir()
            pkexec = bin_dir / "pkexec"
            pkexec.write_text('#!/bin/sh\n# Root already: run the command as pkexec would, which '
                              'names its caller.\nexport PKEXEC_UID="$(id -u)"\nexec "$@"\n')
            pkexec.chmod(0o755)
        return stand_in.client_env(self.tmp / "home", self.url, bin_dir)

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
        ui.sign_in(app, self.url, stand_in.LOGIN, stand_in.PASSWORD)
        log("signed in through the window")

    def update_through_window(self, app, pid, version):
        """From the home screen's banner to the update screen's button; the client then ends."""
        # The banner's own "Обновить", beside its text, named apart from the header's refresh.
        offer = wait_for(f"the update banner for {version}",
                         lambda: find(app, Atspi.Role.LABEL, f"Доступна версия {version}"), 60)
        press(find(offer.get_parent(), Atspi.Role.PUSH_BUTTON, f"Обновить до версии {version}"))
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

    # --- the ordinary users ------------------------------------------------------------------

    def make_users(self):
        # Traversable, so that each user reaches a home of its own inside.
        self.tmp.chmod(0o711)
        for role, login in USERS.items():
            home = self.tmp / login
            run(["useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                 str(home), "--shell", "/usr/sbin/nologin", login])
            self.users[role] = login
            home.mkdir(mode=0o700)
            entry = pwd.getpwnam(login)
            os.chown(home, entry.pw_uid, entry.pw_gid)
        log(f"test users {sorted(self.users.values())} made")

    def make_namespace(self, name):
        ns = f"zolvo-e2e-{os.getpid()}-{name}"
        run(["ip", "netns", "add", ns])
        self.namespaces.append(ns)
        run(["ip", "-n", ns, "link", "set", "lo", "up"])
        return ns

    def remove_namespace(self, ns):
        """Removes `ns`; the processes that were still in it."""
        left = run(["ip", "netns", "pids", ns]).split()
        run(["ip", "netns", "del", ns])
        self.namespaces.remove(ns)
        return left

    def connect_as(self, role):
        """connect_as_user.py as the test user of `role`, in a network namespace of its own with
        a /dev/net/tun open to users bound over the machine's inside it only."""
        login = USERS[role]
        entry = pwd.getpwnam(login)
        ns = self.make_namespace(role)
        tun = self.tmp / "tun"
        if not tun.exists():
            os.mknod(tun, stat.S_IFCHR | 0o666, os.makedev(10, 200))
            tun.chmod(0o666)
        env = {"PATH": "/usr/bin:/bin:/usr/sbin:/sbin", "HOME": entry.pw_dir, "USER": login,
               "LOGNAME": login, "LANG": os.environ.get("LANG", "C.UTF-8")}
        # ip netns exec gives the command a mount namespace of its own; the bind stays there.
        argv = ["ip", "netns", "exec", ns, "sh", "-c", 'mount --bind "$0" /dev/net/tun && exec "$@"',
                str(tun), "setpriv", f"--reuid={entry.pw_uid}", f"--regid={entry.pw_gid}",
                "--clear-groups", "--inh-caps=-all", "/usr/bin/python3",
                str(self.source / "tests/e2e/connect_as_user.py"), str(self.source), role]
        with open(self.logs / f"user-{role}.log", "wb") as output:
            code = subprocess.run(argv, env=env, stdout=output, stderr=subprocess.STDOUT,
                                  timeout=600).returncode
        left = self.remove_namespace(ns)
        if code != 0:
            raise Failure(f"{login} ({role}): {(self.logs / f'user-{role}.log').read_text()[-4000:]}")
        if left:
            raise Failure(f"processes {left} stayed in {login}'s namespace")
        log(f"{login}: {role}, as expected "
            f"({(self.logs / f'user-{role}.log').read_text().strip().splitlines()[-1]})")

    # --- the run ----------------------------------------------------------------------------

    def main(self):
        before = snapshot()
        base, next_deb, next_archive = (self.versions[k] for k in ("base", "deb", "archive"))
        self.desktop = Desktop(str(self.source / "tests/dbus/session.conf"), str(self.logs))
        self.start_service()

        self.make_users()
        installer = USERS["allowed"]
        said = dpkg("-i", str(self.packages / base["deb"]),
                    env={**os.environ, "SUDO_USER": installer})
        log(f"sudo dpkg -i {base['deb']} by {installer}: {package_status()}")
        if f"{installer} may connect now" not in said:
            raise Failure(f"the install did not say that {installer} may connect: {said!r}")
        members = sorted(set((self.group_before or (0, []))[1]) | {installer})
        check_installation(base["version"], members)
        # Right after the install, in sessions that began before it.
        self.connect_as("allowed")
        self.connect_as("refused")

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
        check_installation(next_deb["version"], members)

        self.update_through_window(app, pid, next_archive["version"])
        new_pid, app = self.relaunched(pid)
        self.version_shown(app, next_archive["version"])
        wait_for("/opt/zolvo-vpn.old to go once the old client ended",
                 lambda: not os.path.exists(str(OPT) + ".old"), 30)
        check_installation(next_archive["version"], members)

        # install.sh again, by hand, while that client runs: the same tree, and the client's
        # own copy stays until it ends.
        unpacked = self.tmp / "unpacked"
        unpacked.mkdir()
        run(["tar", "-xzf", str(self.packages / next_archive["archive"]), "-C", str(unpacked)])
        run(["sh", str(unpacked / "zolvo-vpn/install.sh")])
        check_installation(next_archive["version"], members)
        if not os.path.exists(str(OPT) + ".old"):
            raise Failure("install.sh removed the copy the running client runs from")
        self.stop(new_pid)
        wait_for("/opt/zolvo-vpn.old to go once the client ended",
                 lambda: not os.path.exists(str(OPT) + ".old"), 30)
        log("install.sh run again: same tree, the running client's copy kept until it ended")

        # The removal lifts a block the client left: here one in a namespace of the run's own,
        # where dpkg runs, so that nothing touches the machine's own firewall.
        ns = self.make_namespace("removal")
        run(["ip", "netns", "exec", ns, str(OPT / "cores/kill-switch"), "set", "--mark", "1"])
        if BLOCK_TABLE not in run(["ip", "netns", "exec", ns, "nft", "list", "tables"]):
            raise Failure("the installed kill switch's helper set no block")
        dpkg("-r", "zolvo-vpn", netns=ns)
        tables = run(["ip", "netns", "exec", ns, "nft", "list", "tables"])
        self.remove_namespace(ns)
        if BLOCK_TABLE in tables:
            raise Failure(f"dpkg -r left the kill switch's block: {tables!r}")
        log("dpkg -r lifted the kill switch's block")
        left = [path for path in LEFTOVERS if os.path.lexists(path)]
        if left:
            raise Failure(f"dpkg -r left {left}")

        changed = snapshot() ^ before
        if changed:
            raise Failure(f"the system differs after dpkg -r: {sorted(changed)}")
        log("dpkg -r removed everything")
        # The modes dpkg kept for the gate's files go with the purge; the group stays.
        dpkg("-P", "zolvo-vpn")
        if package_status() or statoverrides():
            raise Failure(f"dpkg -P left {package_status()!r}, overrides {statoverrides()!r}")
        if group_entry() is None:
            raise Failure(f"dpkg -P removed the group {GROUP}")
        log("dpkg -P dropped the gate's modes and kept the group")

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
        for ns in self.namespaces:
            subprocess.run(["ip", "netns", "del", ns])
        for login in self.users.values():
            result = subprocess.run(["userdel", login], capture_output=True, text=True)
            if result.returncode != 0:
                print(f"restoring: userdel {login}: {result.stderr.strip()}", file=sys.stderr)
        # The group as it was found: gone when there was none, else with its old members.
        if self.group_before is None and group_entry() is not None:
            subprocess.run(["groupdel", GROUP])
        elif self.group_before is not None and group_entry() != self.group_before:
            subprocess.run(["gpasswd", "-M", ",".join(self.group_before[1]), GROUP])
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
        taken = [login for login in USERS.values() if subprocess.run(
            ["id", login], capture_output=True).returncode == 0]
        if taken:
            print(f"FAIL: the users {taken} exist here; the test would remove them",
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
