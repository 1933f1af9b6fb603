"""A private desktop for end-to-end runs: an X server (Xvfb on a display it picks itself), a
session bus from tests/dbus/session.conf, and the accessibility bus on it, so that a test
drives the client's window through AT-SPI as assistive technologies do. Each desktop has a
runtime directory of its own (XDG_RUNTIME_DIR), where the accessibility bus puts its socket:
without one every session of a user shares ~/.cache/at-spi/bus, and the first to end removes
it for all the others."""

import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


class Failure(Exception):
    pass


def wait_for(what, check, seconds=30.0, step=0.1):
    """check() until it gives something true; Failure naming `what` after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            value = check()
        except GLib.Error:
            # The window's tree changed under the walk (a screen went); look again.
            value = None
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what} after {seconds:.0f} s")
        time.sleep(step)


def end_process(process, seconds=10.0):
    """SIGTERM to a child we started, and its exit collected."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def _first_line(process, fd, seconds=20.0):
    """The first line a daemon writes on `fd` once it is ready."""
    data = b""
    deadline = time.monotonic() + seconds
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or process.poll() is not None:
            raise Failure(f"{process.args[0]} did not come up")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 256)
            if not chunk:
                raise Failure(f"{process.args[0]} closed its output")
            data += chunk
    return data.decode().strip()


class Desktop:
    def __init__(self, session_conf, log_dir):
        self.processes = []
        self.env = {}
        self.runtime_dir = tempfile.mkdtemp(prefix="zolvo-e2e-runtime-")
        try:
            self._start(session_conf, log_dir)
        except BaseException:
            self.close()
            raise

    def _daemon(self, argv, log_dir, name, pass_fds=(), **kwargs):
        log = open(os.path.join(log_dir, name + ".log"), "wb")
        process = subprocess.Popen(argv, stderr=log, pass_fds=pass_fds, **kwargs)
        self.processes.append(process)
        return process

    def _start(self, session_conf, log_dir):
        read, write = os.pipe()
        # -noreset: the server stays as it is when its last client leaves (a client that restarts
        # after an update), instead of resetting under the accessibility bus's registration.
        xvfb = self._daemon(["Xvfb", "-displayfd", str(write), "-screen", "0", "1280x800x24",
                             "-nolisten", "tcp", "-noreset"], log_dir, "xvfb", pass_fds=(write,),
                            stdout=subprocess.DEVNULL)
        os.close(write)
        display = ":" + _first_line(xvfb, read)
        os.close(read)

        bus = self._daemon(["dbus-daemon", "--config-file", session_conf, "--nofork",
                            "--print-address"], log_dir, "dbus", stdout=subprocess.PIPE)
        address = _first_line(bus, bus.stdout.fileno())
        self.env = {"DISPLAY": display, "DBUS_SESSION_BUS_ADDRESS": address,
                    "XDG_RUNTIME_DIR": self.runtime_dir}
        os.environ.update(self.env)
        os.environ.pop("NO_AT_BRIDGE", None)

        # The accessibility bus, and its registry, which the bus starts on first use.
        self._daemon(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"], log_dir,
                     "at-spi", env={**os.environ}, stdout=subprocess.DEVNULL)
        a11y = wait_for("the accessibility bus", self._a11y_bus_address, 30)
        if not a11y.startswith("unix:path=" + self.runtime_dir + "/"):
            raise Failure(f"the accessibility bus is not in this desktop's runtime folder: {a11y}")
        # The registry answers: windows that start now reach AT-SPI.
        wait_for("the accessibility registry", lambda: self._registry_answers(a11y), 60, 0.2)
        Atspi.init()

    @staticmethod
    def _a11y_bus_address():
        probe = subprocess.run(
            ["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
             "/org/a11y/bus", "org.a11y.Bus.GetAddress"], capture_output=True, text=True)
        return probe.stdout.strip() if probe.returncode == 0 else None

    @staticmethod
    def _registry_answers(address):
        probe = subprocess.run(
            ["dbus-send", f"--bus={address}", "--print-reply", "--reply-timeout=5000",
             "--dest=org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
             "org.freedesktop.DBus.Properties.Get", "string:org.a11y.atspi.Accessible",
             "string:ChildCount"], capture_output=True)
        return probe.returncode == 0

    def close(self):
        for process in reversed(self.processes):
            end_process(process)
        self.processes = []
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


def applications():
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None:
            found.append(app)
    return found


def application_of(pid):
    for app in applications():
        try:
            if app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def find_where(root, matches):
    """The first accessible below `root`, on screen, for which matches(node) holds."""
    # Read afresh: this process runs no main loop, so the cached tree misses later changes.
    root.clear_cache()
    stack = [root]
    while stack:
        node = stack.pop()
        try:
            if matches(node) and node.get_state_set().contains(Atspi.StateType.SHOWING):
                return node
            children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
        except GLib.Error:
            continue  # gone while we looked
        stack.extend(child for child in reversed(children) if child is not None)
    return None


def find(root, role, name):
    return find_where(root, lambda node: node.get_role() == role and node.get_name() == name)


def tree(root, depth=0):
    """The tree below `root` as text, one accessible a line: for failure reports."""
    lines = []
    try:
        states = root.get_state_set()
        shown = "" if states.contains(Atspi.StateType.SHOWING) else " (hidden)"
        lines.append(f"{'  ' * depth}{root.get_role_name()} {root.get_name()!r}{shown}")
        for i in range(root.get_child_count()):
            child = root.get_child_at_index(i)
            if child is not None:
                lines.extend(tree(child, depth + 1))
    except GLib.Error as error:
        lines.append(f"{'  ' * depth}({error.message})")
    return lines


def press(node):
    action = node.get_action_iface()
    for i in range(action.get_n_actions()):
        if action.get_action_name(i) == "click":
            action.do_action(i)
            return
    raise Failure(f"{node.get_name()!r} has no click action")


def type_into(node, text):
    node.get_editable_text_iface().set_text_contents(text)


def sign_in(app, url, login, password):
    """The login screen's fields and button, with the service's address under its link."""
    wait_for("the login field", lambda: find(app, Atspi.Role.TEXT, "Логин"), 30)
    type_into(find(app, Atspi.Role.TEXT, "Логин"), login)
    type_into(find(app, Atspi.Role.PASSWORD_TEXT, "Пароль"), password)
    press(find(app, Atspi.Role.PUSH_BUTTON, "Изменить адрес сервера"))
    address = wait_for("the address field", lambda: find(app, Atspi.Role.TEXT, "Адрес сервера"), 10)
    type_into(address, url)
    press(find(app, Atspi.Role.PUSH_BUTTON, "ВОЙТИ"))
