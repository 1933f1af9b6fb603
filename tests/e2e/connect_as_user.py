#!/usr/bin/env python3
"""The part of the install-and-update run that an ordinary user plays, started by
test_install_update.py as that user (without the groups the package gave it: a session that
began before the install), in a network namespace of its own with a /dev/net/tun open to users.
It starts a desktop of its own, the stand-in service on loopback and the installed client, signs
in and presses connect.

  allowed: the installed gate lets the client set the kill switch's block and its sing-box
           make its TUN interface, sing-box runs with the gate's group, the client never tells
           the user to ask for it, and the user lifts the block from the window;
  refused: the client says which command lets this user in, no TUN interface comes up, and
           the kill switch's helper is refused to this user through the gate (77) and by the
           kernel.

usage: connect_as_user.py SOURCE_DIR allowed|refused
Exit status 0 when the outcome is the expected one."""

import grp
import os
import pathlib
import pwd
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop import Atspi, Desktop, Failure, end_process, find, find_where, press, wait_for  # noqa: E402,E501
import desktop as ui  # noqa: E402
import stand_in  # noqa: E402

GROUP = "zolvo-vpn"
CORES = "/opt/zolvo-vpn/cores"
SINGBOX = CORES + "/sing-box"


def log(text):
    print(f"[{time.strftime('%H:%M:%S')}] {pwd.getpwuid(os.getuid()).pw_name}: {text}", flush=True)


def tun_interfaces():
    listing = subprocess.run(["ip", "-o", "link", "show", "type", "tun"], capture_output=True,
                             text=True).stdout
    return [line.split(":")[1].strip() for line in listing.splitlines() if ":" in line]


def own_singbox():
    """The PID of a sing-box of this user, or None."""
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            if (entry / "cmdline").read_bytes().split(b"\0")[0] == SINGBOX.encode() and \
                    entry.stat().st_uid == os.getuid():
                return int(entry.name)
        except OSError:
            continue
    return None


def gids(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("Gid:"):
            return [int(field) for field in line.split()[1:]]
    return []


def kill_switch(*args):
    """The installed helper through the gate, as the client starts it (this process being the
    client): its exit code and output."""
    result = subprocess.run([CORES + "/core-guard", str(os.getpid()), "kill-switch", *args],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout + result.stderr


def label_with(app, text):
    return find_where(app, lambda node: node.get_role() == Atspi.Role.LABEL and
                      text in (node.get_name() or ""))


def main():
    source, expected = sys.argv[1], sys.argv[2]
    login = pwd.getpwuid(os.getuid()).pw_name
    home = pathlib.Path(os.environ["HOME"])
    logs = home / "logs"
    logs.mkdir(exist_ok=True)
    if GROUP in [grp.getgrgid(gid).gr_name for gid in os.getgroups()]:
        raise Failure(f"this session already holds the group {GROUP}")
    children = []
    desktop = Desktop(os.path.join(source, "tests/dbus/session.conf"), str(logs))
    try:
        service, url = stand_in.start_service(source, home, logs / "service.log")
        children.append(service)
        client = subprocess.Popen(["zolvo-vpn"], env=stand_in.client_env(home, url),
                                  stdout=open(logs / "client.log", "ab"), stderr=subprocess.STDOUT)
        children.append(client)
        app = wait_for("the client's window on the accessibility bus",
                       lambda: ui.application_of(client.pid), 60)
        ui.sign_in(app, url, stand_in.LOGIN, stand_in.PASSWORD)
        press(wait_for("the power button",
                       lambda: find(app, Atspi.Role.PUSH_BUTTON, "Подключиться"), 30))
        log("connect pressed")
        grant = f"sudo adduser {login} {GROUP}"
        if expected == "allowed":
            wait_for("sing-box's TUN interface", lambda: "zolvovpn-tun" in tun_interfaces(), 60,
                     0.05)
            pid = own_singbox()
            if pid is None or gids(pid)[1] != grp.getgrnam(GROUP).gr_gid:
                raise Failure(f"sing-box {pid} does not run with the group {GROUP}")
            log(f"the TUN interface came up; sing-box {pid} runs with the group {GROUP}")
            # There is no VPN server behind the demo profile: the connect ends in the tunnel
            # check's error, which must not be the gate's.
            ended = wait_for("the end of the connect", lambda: find(
                app, Atspi.Role.PUSH_BUTTON, "Подключиться"), 120)
            if ended and label_with(app, grant):
                raise Failure("an allowed user was told to ask for the group")
            if kill_switch("show") != (0, "on\n"):
                raise Failure(f"no kill switch's block after the connect: {kill_switch('show')}")
            press(wait_for("the block's lift", lambda: find(
                app, Atspi.Role.PUSH_BUTTON, "Разблокировать интернет"), 30))
            wait_for("the block to go", lambda: kill_switch("show") == (0, "off\n"), 30)
            log("the client set the kill switch's block, and the user lifted it from the window")
        else:
            refusal = wait_for("the refusal", lambda: label_with(app, grant), 120)
            log(f"the window says: {refusal.get_name()}")
            if tun_interfaces():
                raise Failure(f"a refused user's TUN interface came up: {tun_interfaces()}")
            refusal = (f"core-guard: {login} may not start kill-switch: not a member of the group "
                       f"{GROUP}\n")
            for args in (["show"], ["set", "--mark", "1"], ["lift"]):
                if kill_switch(*args) != (77, refusal):
                    raise Failure(f"the gate let {login} {args}: {kill_switch(*args)}")
                try:
                    subprocess.run([CORES + "/kill-switch", *args], capture_output=True)
                    raise Failure(f"the kernel let {login} execute the kill switch's helper")
                except PermissionError:
                    pass
            log("the kill switch's helper is refused, through the gate and directly")
        end_process(client)
        return 0
    except Exception as failure:  # noqa: BLE001 - every failure shows the logs
        print(f"FAIL as {login}: {failure!r}", file=sys.stderr)
        for log_file in sorted(logs.iterdir()):
            print(f"--- {log_file.name}\n{log_file.read_text(errors='replace')[-4000:]}",
                  file=sys.stderr)
        support = home / ".local/share/zolvovpn.app/logs"
        for log_file in sorted(support.glob("*.log")) if support.exists() else []:
            print(f"--- {log_file}\n{log_file.read_text(errors='replace')[-4000:]}",
                  file=sys.stderr)
        return 1
    finally:
        for child in reversed(children):
            end_process(child)
        desktop.close()


if __name__ == "__main__":
    sys.exit(main())
