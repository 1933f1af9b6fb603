"""The stand-in account service for end-to-end runs: one account, e2e / e2e-password, with the
demo profile, on a free loopback port."""

import json
import os
import pathlib
import subprocess
import sys

from desktop import Failure

LOGIN = "e2e"
PASSWORD = "e2e-password"


def start_service(source, work_dir, log_path):
    """The service started with its data in `work_dir`; (process, its base address)."""
    source = pathlib.Path(source)
    data = pathlib.Path(work_dir) / "service.json"
    demo = json.loads((source / "tools/dev-service/demo.json").read_text())
    data.write_text(json.dumps({"accounts": [{
        "login": LOGIN, "password": PASSWORD, "profile": demo["accounts"][0]["profile"]}]}))
    service = subprocess.Popen(
        [sys.executable, str(source / "tools/dev-service/dev_service.py"),
         "--data", str(data), "--host", "127.0.0.1", "--port", "0", "--quiet"],
        stdout=subprocess.PIPE, stderr=open(log_path, "wb"))
    line = service.stdout.readline().decode().strip()
    if not line.startswith("listening on "):
        service.kill()
        service.wait()
        raise Failure(f"the stand-in service did not start: {line!r}")
    return service, line.removeprefix("listening on ")


def client_env(home, url, first_on_path=None):
    """The environment of a client whose data live below `home` (created when missing), with
    the service's address stored before sign-in: the start-up update check goes there too."""
    home = pathlib.Path(home)
    data_home = home / ".local/share"
    support = data_home / "zolvovpn.app"
    if not support.exists():
        support.mkdir(parents=True, mode=0o700)
        (support / "prefs.json").write_text(json.dumps({"api_url": url}))
    (home / "tmp").mkdir(exist_ok=True)
    path = os.environ.get("PATH", "/usr/bin:/bin")
    return {**os.environ, "HOME": str(home), "XDG_DATA_HOME": str(data_home),
            "XDG_CONFIG_HOME": str(home / ".config"), "XDG_CACHE_HOME": str(home / ".cache"),
            "TMPDIR": str(home / "tmp"), "GSETTINGS_BACKEND": "memory",
            "PATH": f"{first_on_path}:{path}" if first_on_path else path}
