#!/usr/bin/env python3
"""Stand-in account service for tests and the demo: plain HTTP on loopback, data from a JSON file.

Not a production service: no TLS, passwords kept in clear in memory, no persistence.
"""

import argparse
import base64
import binascii
import collections
import copy
import datetime
import gzip
import hashlib
import ipaddress
import json
import re
import secrets
import signal
import socket
import sys
import tempfile
import threading
import time
import traceback
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, quote, unquote, urlsplit

CHUNK = 64 * 1024
MAX_REQUEST_BYTES = 16 * 1024 * 1024

BAD_REQUEST = "Некорректный запрос"
BAD_CREDENTIALS = "Неверный логин или пароль"
BAD_TOKEN = "Сессия недействительна. Войдите заново."
BAD_CURRENT_PASSWORD = "Неверный текущий пароль"
SHORT_PASSWORD = "Новый пароль должен быть не короче 6 символов"
BAD_REPORT = "Некорректный отчёт"
INTERNAL = "Внутренняя ошибка сервера"
NOT_FOUND = "Не найдено"
BAD_METHOD = "Метод не поддерживается"

FAULT_KEYS = {
    "endpoint": str, "status": int, "body": str, "body_base64": str, "content_type": str,
    "delay_ms": (int, float), "stall_after_headers_ms": (int, float),
    "huge_body_mb": (int, float), "chunked": bool, "drop": bool, "times": int,
}
REPORT_KEYS = ("level", "platform", "app_version", "message", "details_gz", "happened_at")
OFFER_KEYS = {"version", "file", "url", "sha256", "size", "force", "notes", "chunked"}
ACCOUNT_KEYS = {"login", "password", "profile", "expires_in_days"}
DEMO_UPDATE_NOTES = ("Обновление для показа баннера и экрана обновления. Пакет ненастоящий: "
                     "установка закончится ошибкой.")


class DataError(Exception):
    """Data file, data replacement or fault description that cannot be used."""


class ApiError(Exception):
    def __init__(self, status, detail):
        super().__init__(detail)
        self.status = status
        self.detail = detail


@dataclass
class Answer:
    status: int
    content_type: str
    chunks: object  # iterable of bytes, consumed while sending
    length: object  # int, or None for a chunked body

    @classmethod
    def raw(cls, status, content_type, body):
        return cls(status, content_type, [body], len(body))

    @classmethod
    def json(cls, obj, status=200):
        return cls.raw(status, "application/json", json.dumps(obj, ensure_ascii=False).encode())


def _require(cond, message):
    if not cond:
        raise DataError(message)


def _version_key(text):
    parts = [int(p) for p in re.findall(r"\d+", text or "")]
    while parts and parts[-1] == 0:
        parts.pop()
    return tuple(parts)


def _is_newer(offered, current):
    a, b = _version_key(offered), _version_key(current)
    return a > b if a and b else offered != current


def _file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while block := f.read(CHUNK):
            h.update(block)
    return h.hexdigest()


def _file_chunks(path):
    with open(path, "rb") as f:
        while block := f.read(CHUNK):
            yield block


def _filler_chunks(total):
    block = b"x" * CHUNK
    while total > 0:
        yield block[: min(total, CHUNK)]
        total -= CHUNK


def _decode_details(details_gz):
    if details_gz == "":
        return ""
    return gzip.decompress(base64.b64decode(details_gz, validate=True)).decode("utf-8")


def _days_from_now(days):
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return at.strftime("%Y-%m-%dT%H:%M:%SZ")


def _load_accounts(items):
    _require(isinstance(items, list), "accounts: нужен массив")
    accounts = {}
    for a in items:
        _require(isinstance(a, dict), "accounts: каждый элемент — объект")
        _require(not set(a) - ACCOUNT_KEYS, f"accounts: лишние ключи {sorted(set(a) - ACCOUNT_KEYS)}")
        _require(isinstance(a.get("login"), str) and isinstance(a.get("password"), str),
                 "accounts: login и password — строки")
        _require(isinstance(a.get("profile"), dict), "accounts: profile — объект")
        profile = a["profile"]
        if "expires_in_days" in a:
            days = a["expires_in_days"]
            _require(isinstance(days, (int, float)) and not isinstance(days, bool),
                     "accounts: expires_in_days — число")
            _require(isinstance(profile.get("user"), dict), "accounts: у expires_in_days нет user")
            # A copy: a reload or a data replacement computes the date again.
            profile = copy.deepcopy(profile)
            profile["user"]["expires_at"] = _days_from_now(days)
        # The client sends the login trimmed and in lower case.
        accounts[a["login"].strip().lower()] = {"password": a["password"], "profile": profile}
    return accounts


def _load_offer(o, base_dir):
    if o is None:
        return None
    _require(isinstance(o, dict), "update: нужен объект или null")
    _require(not set(o) - OFFER_KEYS, f"update: лишние ключи {sorted(set(o) - OFFER_KEYS)}")
    _require(isinstance(o.get("version"), str), "update: version — строка")
    _require(("file" in o) != ("url" in o), "update: нужен ровно один из ключей file и url")
    _require(isinstance(o.get("file", o.get("url")), str), "update: file или url — строка")
    offer = dict(o)
    if "file" in o:
        path = (base_dir / o["file"]).resolve()
        _require(path.is_file(), f"update: нет файла {path}")
        offer["file"] = path
        offer.setdefault("sha256", _file_digest(path))
        offer.setdefault("size", path.stat().st_size)
    return offer


def _load_ru_cidrs(value):
    _require(isinstance(value, (str, list)), "ru_cidrs: строка или массив строк")
    return value if isinstance(value, str) else "\n".join(value) + "\n"


def _load_fault(f):
    _require(isinstance(f, dict), "fault: нужен объект")
    for key, value in f.items():
        _require(key in FAULT_KEYS, f"fault: неизвестный ключ {key}")
        # bool is an int in Python; only "chunked" and "drop" take one.
        kind = FAULT_KEYS[key]
        _require(isinstance(value, kind) and (kind is bool or not isinstance(value, bool)),
                 f"fault: неверный тип {key}")
    _require(all(f.get(k, 0) >= 0 for k in ("delay_ms", "stall_after_headers_ms", "huge_body_mb")),
             "fault: отрицательное значение")
    _require(100 <= f.get("status", 200) <= 599 and f.get("times", 1) >= 1,
             "fault: status 100–599, times от 1")
    _require(f.get("endpoint") in ENDPOINTS, f"fault: endpoint — один из {sorted(ENDPOINTS)}")
    _require(sum(k in f for k in ("body", "body_base64", "huge_body_mb")) <= 1,
             "fault: body, body_base64 и huge_body_mb взаимоисключающие")
    if "body_base64" in f:
        try:
            base64.b64decode(f["body_base64"], validate=True)
        except binascii.Error as e:
            raise DataError("fault: body_base64 не раскрывается") from e
    return dict(f)


def _load_faults(items):
    _require(isinstance(items, list), "faults: нужен массив")
    return {f["endpoint"]: f for f in map(_load_fault, items)}


def _fault_answer(f):
    """The answer a fault puts in place of the endpoint's own, or None when it only delays."""
    ctype = f.get("content_type", "application/json")
    if "huge_body_mb" in f:
        total = int(f["huge_body_mb"] * 1024 * 1024)
        return Answer(f.get("status", 200), ctype, _filler_chunks(total), total)
    if "body_base64" in f:
        return Answer.raw(f.get("status", 200), ctype, base64.b64decode(f["body_base64"]))
    if "body" in f or "status" in f:
        return Answer.raw(f.get("status", 200), ctype, f.get("body", "").encode())
    return None


class Service:
    """All mutable state; every access holds the lock because handlers run in threads."""

    def __init__(self, base_dir, reports_dir):
        self.lock = threading.Lock()
        self.base_dir = base_dir
        self.reports_dir = reports_dir
        self.accounts, self.offer, self.ru_cidrs = {}, None, ""
        self.tokens = {}  # token -> login
        self.faults = {}  # endpoint -> fault
        self.reports = []
        self.reports_written = 0  # not reset by clearing, so files are never overwritten
        self.requests = collections.deque(maxlen=1000)

    def load(self, data):
        """Replaces the parts present in data; tokens of vanished logins are dropped."""
        _require(isinstance(data, dict), "данные: нужен объект")
        readers = {"accounts": _load_accounts, "update": lambda o: _load_offer(o, self.base_dir),
                   "ru_cidrs": _load_ru_cidrs, "faults": _load_faults}
        _require(not set(data) - set(readers),
                 f"данные: лишние ключи {sorted(set(data) - set(readers))}")
        parts = {key: readers[key](value) for key, value in data.items()}
        with self.lock:
            if "accounts" in parts:
                self.accounts = parts["accounts"]
                self.tokens = {t: u for t, u in self.tokens.items() if u in self.accounts}
            self.offer = parts.get("update", self.offer)
            self.ru_cidrs = parts.get("ru_cidrs", self.ru_cidrs)
            self.faults = parts.get("faults", self.faults)

    def take_fault(self, endpoint):
        with self.lock:
            f = self.faults.get(endpoint)
            if f and "times" in f:
                f["times"] -= 1
                if f["times"] <= 0:
                    del self.faults[endpoint]
            return f

    def issue_token(self, login):
        """The caller holds the lock."""
        token = secrets.token_urlsafe(32)
        self.tokens[token] = login
        return token

    def login_of(self, headers):
        auth = headers.get("Authorization", "")
        with self.lock:
            login = self.tokens.get(auth[len("Bearer "):]) if auth.startswith("Bearer ") else None
        if login is None:
            raise ApiError(401, BAD_TOKEN)
        return login

    def store_report(self, entry):
        with self.lock:
            self.reports.append(entry)
            self.reports_written += 1
            number = self.reports_written
        if self.reports_dir:
            path = self.reports_dir / f"report-{number:04d}.json"
            tmp = path.with_suffix(".tmp")
            tmp.write_text(json.dumps(entry, ensure_ascii=False, indent=2), encoding="utf-8")
            tmp.replace(path)


def _json_object(body):
    try:
        obj = json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError) as e:
        raise ApiError(400, BAD_REQUEST) from e
    if not isinstance(obj, dict):
        raise ApiError(400, BAD_REQUEST)
    return obj


def _strings(obj, *keys):
    values = [obj.get(k) for k in keys]
    if not all(isinstance(v, str) for v in values):
        raise ApiError(400, BAD_REQUEST)
    return values


# API handlers: (service, request) -> Answer. request has headers, query, body, path, base_url.

def _login(svc, req):
    username, password = _strings(_json_object(req.body), "username", "password")
    with svc.lock:
        account = svc.accounts.get(username)
        if account is None or not secrets.compare_digest(account["password"].encode(),
                                                          password.encode()):
            raise ApiError(401, BAD_CREDENTIALS)
        return Answer.json({"token": svc.issue_token(username)})


def _password(svc, req):
    login = svc.login_of(req.headers)
    current, new = _strings(_json_object(req.body), "current_password", "new_password")
    with svc.lock:
        account = svc.accounts[login]
        if not secrets.compare_digest(account["password"].encode(), current.encode()):
            raise ApiError(400, BAD_CURRENT_PASSWORD)
        if len(new) < 6:
            raise ApiError(400, SHORT_PASSWORD)
        account["password"] = new
        # Every other session of the account has to sign in again.
        svc.tokens = {t: u for t, u in svc.tokens.items() if u != login}
        return Answer.json({"token": svc.issue_token(login)})


def _profile(svc, req):
    login = svc.login_of(req.headers)
    with svc.lock:
        return Answer.json(svc.accounts[login]["profile"])


def _ru_cidrs(svc, req):
    svc.login_of(req.headers)
    with svc.lock:
        return Answer.raw(200, "text/plain; charset=utf-8", svc.ru_cidrs.encode())


def _logs(svc, req):
    login = svc.login_of(req.headers)
    report = _json_object(req.body)
    if not all(isinstance(report.get(k), str) for k in REPORT_KEYS):
        raise ApiError(400, BAD_REPORT)
    try:
        details = _decode_details(report["details_gz"])
    except (ValueError, OSError, EOFError) as e:
        raise ApiError(400, f"{BAD_REPORT}: details_gz не раскрывается") from e
    svc.store_report({"login": login, "report": report, "details": details})
    return Answer.json({"status": "ok"})


def _update(svc, req):
    platform = req.query.get("platform", [""])[0]
    version = req.query.get("version", [""])[0]
    with svc.lock:
        offer = svc.offer
    if offer is None or platform != "linux" or not _is_newer(offer["version"], version):
        return Answer.json({"available": False})
    url = offer["url"] if "url" in offer else \
        f"{req.base_url}/downloads/{quote(offer['file'].name)}"
    latest = {"version": offer["version"], "url": url}
    latest.update({k: offer[k] for k in ("sha256", "size") if offer.get(k) is not None})
    answer = {"available": True, "latest": latest, "force": bool(offer.get("force", False))}
    if "notes" in offer:
        answer["notes"] = offer["notes"]
    return Answer.json(answer)


def _download(svc, req):
    with svc.lock:
        offer = svc.offer
    name = unquote(req.path[len("/downloads/"):])
    if offer is None or "file" not in offer or name != offer["file"].name:
        raise ApiError(404, NOT_FOUND)
    size = offer["file"].stat().st_size
    return Answer(200, "application/octet-stream", _file_chunks(offer["file"]),
                  None if offer.get("chunked") else size)


# Control endpoints for tests: never faulted and not recorded.

def _get_reports(svc, req):
    with svc.lock:
        return Answer.json(list(svc.reports))


def _clear_reports(svc, req):
    with svc.lock:
        svc.reports.clear()
    return Answer.json({"status": "ok"})


def _get_requests(svc, req):
    with svc.lock:
        return Answer.json(list(svc.requests))


def _clear_requests(svc, req):
    with svc.lock:
        svc.requests.clear()
    return Answer.json({"status": "ok"})


def _set_fault(svc, req):
    try:
        fault = _load_fault(_json_object(req.body))
    except DataError as e:
        raise ApiError(400, str(e)) from e
    with svc.lock:
        svc.faults[fault["endpoint"]] = fault
    return Answer.json({"status": "ok"})


def _get_faults(svc, req):
    with svc.lock:
        return Answer.json(list(svc.faults.values()))


def _clear_faults(svc, req):
    endpoint = req.query.get("endpoint", [None])[0]
    with svc.lock:
        if endpoint is None:
            svc.faults.clear()
        else:
            svc.faults.pop(endpoint, None)
    return Answer.json({"status": "ok"})


def _set_data(svc, req):
    try:
        svc.load(_json_object(req.body))
    except DataError as e:
        raise ApiError(400, str(e)) from e
    return Answer.json({"status": "ok"})


# (method, path) -> (fault endpoint name or None, handler)
ROUTES = {
    ("POST", "/api/auth/login"): ("login", _login),
    ("POST", "/api/auth/password"): ("password", _password),
    ("GET", "/api/client/profile"): ("profile", _profile),
    ("GET", "/api/client/geo/ru-cidrs"): ("ru_cidrs", _ru_cidrs),
    ("POST", "/api/client/logs"): ("logs", _logs),
    ("GET", "/api/client/update"): ("update", _update),
    ("GET", "/downloads/"): ("download", _download),
    ("GET", "/_test/reports"): (None, _get_reports),
    ("DELETE", "/_test/reports"): (None, _clear_reports),
    ("GET", "/_test/requests"): (None, _get_requests),
    ("DELETE", "/_test/requests"): (None, _clear_requests),
    ("POST", "/_test/fault"): (None, _set_fault),
    ("GET", "/_test/fault"): (None, _get_faults),
    ("DELETE", "/_test/fault"): (None, _clear_faults),
    ("POST", "/_test/data"): (None, _set_data),
}
ENDPOINTS = {name for name, _ in ROUTES.values() if name}


@dataclass
class Request:
    path: str
    query: dict
    headers: object
    body: bytes
    base_url: str


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "dev-service"

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def do_DELETE(self):
        self._serve("DELETE")

    def log_message(self, format, *args):
        if not self.server.quiet:
            super().log_message(format, *args)

    def _route(self, method, path):
        key = "/downloads/" if path.startswith("/downloads/") else path
        if (method, key) in ROUTES:
            return ROUTES[(method, key)]
        if any(p == key for _, p in ROUTES):
            raise ApiError(405, BAD_METHOD)
        raise ApiError(404, NOT_FOUND)

    def _serve(self, method):
        svc = self.server.service
        url = urlsplit(self.path)
        try:
            body = self._read_body()
            endpoint, handler = self._route(method, url.path)
        except ApiError as e:
            self._send(Answer.json({"detail": e.detail}, e.status))
            return
        req = Request(url.path, parse_qs(url.query), self.headers, body, self.server.base_url)
        fault = None
        if endpoint:
            with svc.lock:
                svc.requests.append({
                    "method": method, "path": url.path, "query": url.query,
                    "headers": dict(self.headers.items()),
                    "body": body.decode("utf-8", errors="replace")})
            fault = svc.take_fault(endpoint)
        fault = fault or {}
        time.sleep(fault.get("delay_ms", 0) / 1000)
        if fault.get("drop"):
            self.close_connection = True
            return
        answer = _fault_answer(fault)
        if answer is None:
            try:
                answer = handler(svc, req)
            except ApiError as e:
                answer = Answer.json({"detail": e.detail}, e.status)
            except Exception:  # a bug here must still give the client an answer
                traceback.print_exc()
                answer = Answer.json({"detail": INTERNAL}, 500)
        if fault.get("chunked"):
            answer.length = None
        self._send(answer, fault.get("stall_after_headers_ms", 0) / 1000)

    def _read_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_REQUEST_BYTES:
            self.close_connection = True
            raise ApiError(400 if length < 0 else 413, BAD_REQUEST)
        return self.rfile.read(length)

    def _send(self, answer, stall=0.0):
        try:
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.content_type)
            if answer.length is None:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(answer.length))
            self.end_headers()
            time.sleep(stall)
            for chunk in answer.chunks:
                if answer.length is None:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                else:
                    self.wfile.write(chunk)
            if answer.length is None:
                self.wfile.write(b"0\r\n\r\n")
        except ConnectionError:
            # The client gave up (a time-out test, usually); nothing more to say to it.
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, host, port, service, quiet):
        if ":" in host:
            self.address_family = socket.AF_INET6
        super().__init__((host, port), Handler)
        self.service = service
        self.quiet = quiet
        shown = f"[{host}]" if ":" in host else host
        self.base_url = f"http://{shown}:{self.server_address[1]}"


def _loopback_host(text):
    host = "127.0.0.1" if text == "localhost" else text
    try:
        if ipaddress.ip_address(host).is_loopback:
            return host
    except ValueError:
        pass
    raise argparse.ArgumentTypeError(f"only loopback addresses are allowed, not {text!r}")


def main():
    parser = argparse.ArgumentParser(description="Stand-in account service for tests and demos.")
    parser.add_argument("--data", required=True, type=Path, help="data file (JSON)")
    parser.add_argument("--host", default="127.0.0.1", type=_loopback_host)
    parser.add_argument("--port", default=8787, type=int, help="0 picks a free port")
    parser.add_argument("--reports-dir", type=Path, help="also write each report here")
    parser.add_argument("--quiet", action="store_true", help="no request log on stderr")
    parser.add_argument("--offer-update", metavar="VERSION",
                        help="offer this version, a stand-in package, instead of the data's offer")
    args = parser.parse_args()

    service = Service(args.data.resolve().parent, args.reports_dir)
    try:
        service.load(json.loads(args.data.read_text(encoding="utf-8")))
    except (OSError, ValueError, DataError) as e:
        parser.error(f"{args.data}: {e}")
    packages = None
    if args.offer_update is not None:
        if not re.fullmatch(r"[0-9][0-9A-Za-z.+~-]*", args.offer_update):
            parser.error(f"--offer-update: {args.offer_update!r} is not a package version")
        packages = tempfile.TemporaryDirectory(prefix="dev-service-")
        package = Path(packages.name) / f"zolvo-vpn_{args.offer_update}_amd64.deb"
        package.write_bytes(b"a stand-in, not a Debian package\n")
        service.load({"update": {"version": args.offer_update, "file": str(package),
                                 "notes": [{"version": args.offer_update,
                                            "notes": DEMO_UPDATE_NOTES}]}})
    if args.reports_dir:
        args.reports_dir.mkdir(parents=True, exist_ok=True)
    server = Server(args.host, args.port, service, args.quiet)
    # Ended by SIGTERM (./dev demo, the tests): the stand-in package goes with the service.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print(f"listening on {server.base_url}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
        if packages:
            packages.cleanup()


if __name__ == "__main__":
    sys.exit(main())
