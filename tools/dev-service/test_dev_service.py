#!/usr/bin/env python3
"""Tests of the stand-in account service: each runs against the real server process."""

import base64
import copy
import datetime
import gzip
import hashlib
import http.client
import json
import os
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
SERVICE = HERE / "dev_service.py"
DEMO = json.loads((HERE / "demo.json").read_text(encoding="utf-8"))
WRONG_CREDENTIALS = "Неверный логин или пароль"
PACKAGE_PATH = "/downloads/zolvo-vpn_2.0.0_amd64.deb"


def start_service(*args, env=None):
    proc = subprocess.Popen([sys.executable, str(SERVICE), "--quiet", "--port", "0", *args],
                            stdout=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    if not line.startswith("listening on http://127.0.0.1:"):
        proc.kill()
        proc.wait()
        raise RuntimeError(f"service did not start: {line!r}")
    return proc, line.split()[-1]


def stop_service(proc):
    proc.terminate()
    proc.wait()
    proc.stdout.close()


def without_expiry(profile):
    profile = copy.deepcopy(profile)
    del profile["user"]["expires_at"]
    return profile


def expires_at(profile):
    text = profile["user"]["expires_at"]
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(
        tzinfo=datetime.timezone.utc)


def days_from_now(days):
    return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)


def gzip_b64(text):
    return base64.b64encode(gzip.compress(text.encode("utf-8"), 6)).decode("ascii")


def report(details_gz):
    return {"level": "error", "platform": "linux", "app_version": "1.0.0",
            "message": "Ошибка подключения (Амстердам): без описания", "details_gz": details_gz,
            "happened_at": "2026-12-18T10:00:00.123Z"}


class ServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.reports_dir = Path(cls.tmp.name) / "reports"
        cls.proc, cls.base = start_service("--data", str(HERE / "demo.json"),
                                           "--reports-dir", str(cls.reports_dir))

    @classmethod
    def tearDownClass(cls):
        stop_service(cls.proc)
        cls.tmp.cleanup()

    def setUp(self):
        self.call("DELETE", "/_test/fault")
        self.call("DELETE", "/_test/reports")
        self.call("DELETE", "/_test/requests")
        self.call("POST", "/_test/data", DEMO)

    def open(self, method, path, body=None, token=None, headers=None, timeout=30):
        """Sends one request; answers the response object (also for error statuses)."""
        data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method)
        req.add_header("Content-Type", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        for name, value in (headers or {}).items():
            req.add_header(name, value)
        try:
            return urllib.request.urlopen(req, timeout=timeout)
        except urllib.error.HTTPError as e:
            return e

    def call(self, method, path, body=None, token=None, headers=None):
        """Sends one request; answers (status, headers, body bytes)."""
        with self.open(method, path, body, token, headers) as resp:
            return resp.status, resp.headers, resp.read()

    def call_json(self, method, path, body=None, token=None, headers=None):
        status, _, raw = self.call(method, path, body, token, headers)
        return status, json.loads(raw.decode("utf-8"))

    def login(self, username="demo", password="demo-password"):
        status, answer = self.call_json("POST", "/api/auth/login",
                                        {"username": username, "password": password})
        self.assertEqual(status, 200, answer)
        self.assertIsInstance(answer["token"], str)
        return answer["token"]

    def set_fault(self, **fault):
        status, answer = self.call_json("POST", "/_test/fault", fault)
        self.assertEqual(status, 200, answer)

    def offer_package(self, **offer):
        package = Path(self.tmp.name) / PACKAGE_PATH.split("/")[-1]
        package.write_bytes(os.urandom(300_000))
        status, answer = self.call_json("POST", "/_test/data", {"update": {
            "version": "2.0.0", "file": str(package), **offer}})
        self.assertEqual(status, 200, answer)
        return package.read_bytes()

    def update_check(self, query="?platform=linux&version=1.0.0"):
        status, answer = self.call_json("GET", "/api/client/update" + query)
        self.assertEqual(status, 200)
        return answer

    # Accounts

    def test_login_gives_distinct_tokens_that_fetch_the_profile(self):
        first, second = self.login(), self.login()
        self.assertNotEqual(first, second)
        for token in (first, second):
            status, profile = self.call_json("GET", "/api/client/profile", token=token)
            self.assertEqual((status, without_expiry(profile)),
                             (200, DEMO["accounts"][0]["profile"]))

    def test_the_expiry_is_counted_from_today(self):
        # The demo account's subscription runs for months from whenever the service starts.
        before = days_from_now(DEMO["accounts"][0]["expires_in_days"]).replace(microsecond=0)
        self.call("POST", "/_test/data", DEMO)
        _, profile = self.call_json("GET", "/api/client/profile", token=self.login())
        after = days_from_now(DEMO["accounts"][0]["expires_in_days"])
        self.assertTrue(before <= expires_at(profile) <= after, profile["user"])
        self.assertGreater(expires_at(profile), days_from_now(30))

        account = copy.deepcopy(DEMO["accounts"][0])
        account["expires_in_days"] = -3
        self.call("POST", "/_test/data", {"accounts": [account]})
        _, profile = self.call_json("GET", "/api/client/profile", token=self.login())
        self.assertLess(expires_at(profile), days_from_now(-2))
        self.assertGreater(expires_at(profile), days_from_now(-4))

        for bad in ("200", True, None):
            with self.subTest(expires_in_days=bad):
                account["expires_in_days"] = bad
                self.assertEqual(self.call("POST", "/_test/data", {"accounts": [account]})[0], 400)
        account = {"login": "x", "password": "pw", "expires_in_days": 1, "profile": {}}
        self.assertEqual(self.call("POST", "/_test/data", {"accounts": [account]})[0], 400)

    def test_login_refused(self):
        cases = [("demo", "wrong"), ("nobody", "demo-password"), ("demo", "demo-password "),
                 ("DEMO", "demo-password"), (" demo", "demo-password")]  # client lower-cases, trims
        for username, password in cases:
            with self.subTest(username=username, password=password):
                status, answer = self.call_json("POST", "/api/auth/login",
                                                {"username": username, "password": password})
                self.assertEqual((status, answer), (401, {"detail": WRONG_CREDENTIALS}))

    def test_malformed_request_bodies(self):
        for body in (b"not json", b"[]", b'{"username": 1, "password": "x"}', b"\xff\xfe",
                     b'{"username": "demo"}'):
            with self.subTest(body=body):
                status, answer = self.call_json("POST", "/api/auth/login", body)
                self.assertEqual(status, 400)
                self.assertIsInstance(answer["detail"], str)

    def test_endpoints_need_a_valid_token(self):
        endpoints = [("GET", "/api/client/profile", None),
                     ("GET", "/api/client/geo/ru-cidrs", None),
                     ("POST", "/api/client/logs", report("")),
                     ("POST", "/api/auth/password",
                      {"current_password": "demo-password", "new_password": "new-password"})]
        for method, path, body in endpoints:
            for headers in ({}, {"Authorization": "Bearer nonsense"},
                            {"Authorization": "Token " + self.login()}):
                with self.subTest(path=path, headers=headers):
                    status, answer = self.call_json(method, path, body, headers=headers)
                    self.assertEqual(status, 401)
                    self.assertIsInstance(answer["detail"], str)
        self.assertEqual(self.call("GET", "/_test/reports")[2], b"[]")

    def test_password_change(self):
        token, other_session = self.login(), self.login()
        refusals = [("wrong", "new-password", "Неверный текущий пароль"),
                    ("demo-password", "12345", "Новый пароль должен быть не короче 6 символов")]
        for current, new, detail in refusals:
            with self.subTest(current=current, new=new):
                self.assertEqual(self.call_json("POST", "/api/auth/password", {
                    "current_password": current, "new_password": new}, token),
                    (400, {"detail": detail}))
        status, answer = self.call_json("POST", "/api/auth/password", {
            "current_password": "demo-password", "new_password": " 23456"}, token)
        self.assertEqual(status, 200)
        new_token = answer["token"]
        self.assertNotIn(new_token, (token, other_session))
        for old in (token, other_session):
            self.assertEqual(self.call("GET", "/api/client/profile", token=old)[0], 401)
        self.assertEqual(self.call("GET", "/api/client/profile", token=new_token)[0], 200)
        self.assertEqual(self.call("POST", "/api/auth/login",
                                   {"username": "demo", "password": "demo-password"})[0], 401)
        self.login(password=" 23456")

    # Networks and reports

    def test_ru_cidrs_is_the_configured_text(self):
        status, headers, body = self.call("GET", "/api/client/geo/ru-cidrs", token=self.login())
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; charset=utf-8")
        self.assertEqual(body.decode("utf-8"), "\n".join(DEMO["ru_cidrs"]) + "\n")

    def test_reports_are_kept_with_decoded_details(self):
        token = self.login()
        details = "===== Диагностика =====\nDNS: ОШИБКА (12 мс) — таймаут\n"
        sent = [report(gzip_b64(details)), report("")]
        for one in sent:
            self.assertEqual(self.call("POST", "/api/client/logs", one, token)[0], 200)
        status, kept = self.call_json("GET", "/_test/reports")
        self.assertEqual(kept, [{"login": "demo", "report": sent[0], "details": details},
                                {"login": "demo", "report": sent[1], "details": ""}])
        files = sorted(self.reports_dir.glob("report-*.json"))[-2:]
        self.assertEqual([json.loads(f.read_text(encoding="utf-8")) for f in files], kept)

    def test_malformed_reports_are_refused(self):
        token = self.login()
        broken = {"details_gz": "not base64!", "level": 3}
        for key, value in broken.items():
            with self.subTest(key=key):
                status, answer = self.call_json("POST", "/api/client/logs",
                                                {**report(""), key: value}, token)
                self.assertEqual(status, 400)
                self.assertIsInstance(answer["detail"], str)
        incomplete = report("")
        del incomplete["happened_at"]
        self.assertEqual(self.call("POST", "/api/client/logs", incomplete, token)[0], 400)
        self.assertEqual(self.call_json("GET", "/_test/reports"), (200, []))

    # Updates

    def test_update_offer(self):
        self.assertEqual(self.update_check(), {"available": False})
        content = self.offer_package(force=True, notes=[{"version": "2.0.0", "notes": "Новое"}])
        self.assertEqual(self.update_check(), {
            "available": True, "force": True, "notes": [{"version": "2.0.0", "notes": "Новое"}],
            "latest": {"version": "2.0.0", "url": self.base + PACKAGE_PATH,
                       "sha256": hashlib.sha256(content).hexdigest(), "size": len(content)}})
        not_offered = ["?platform=linux&version=2.0.0", "?platform=linux&version=2.0",
                       "?platform=linux&version=2.1.0", "?platform=windows&version=1.0.0"]
        for query in not_offered:
            with self.subTest(query=query):
                self.assertEqual(self.update_check(query), {"available": False})
        self.assertTrue(self.update_check("?platform=linux&version=1.9.10")["available"])

    def test_update_offer_without_optional_fields(self):
        self.offer_package(sha256=None, size=None)
        self.assertEqual(self.update_check(), {"available": True, "force": False, "latest": {
            "version": "2.0.0", "url": self.base + PACKAGE_PATH}})
        self.call_json("POST", "/_test/data", {"update": {
            "version": "2.0.0", "url": "http://127.0.0.1:1/x.deb", "sha256": "ab"}})
        self.assertEqual(self.update_check()["latest"],
                         {"version": "2.0.0", "url": "http://127.0.0.1:1/x.deb", "sha256": "ab"})

    def test_package_download_with_and_without_length(self):
        for chunked in (False, True):
            with self.subTest(chunked=chunked):
                content = self.offer_package(chunked=chunked)
                status, headers, body = self.call("GET", PACKAGE_PATH)
                self.assertEqual((status, body), (200, content))
                self.assertEqual(headers["Content-Length"], None if chunked else str(len(content)))
                self.assertEqual(headers["Transfer-Encoding"], "chunked" if chunked else None)
        self.assertEqual(self.call("GET", "/downloads/other.deb")[0], 404)

    def test_bad_update_offers_are_refused(self):
        offers = [{"file": "x.deb"}, {"version": "2.0.0"}, {"version": "2.0.0", "file": "/no/such"},
                  {"version": "2.0.0", "url": "http://127.0.0.1:1/x", "file": "x"},
                  {"version": "2.0.0", "url": "http://127.0.0.1:1/x", "mandatory": True}]
        for offer in offers:
            with self.subTest(offer=offer):
                self.assertEqual(self.call("POST", "/_test/data", {"update": offer})[0], 400)
        self.assertEqual(self.update_check(), {"available": False})

    # Faults

    def test_faults_replace_the_answer(self):
        cases = [({"status": 502, "body": "<html>Bad gateway</html>", "content_type": "text/html"},
                  502, "text/html", b"<html>Bad gateway</html>"),
                 ({"body_base64": "//79"}, 200, "application/json", b"\xff\xfe\xfd"),
                 ({"status": 500, "body": '{"detail": '}, 500, "application/json",
                  b'{"detail": '),
                 ({"status": 401}, 401, "application/json", b"")]
        token = self.login()
        for fault, status, content_type, body in cases:
            with self.subTest(fault=fault):
                self.set_fault(endpoint="profile", **fault)
                answer = self.call("GET", "/api/client/profile", token=token)
                self.assertEqual((answer[0], answer[1]["Content-Type"], answer[2]),
                                 (status, content_type, body))

    def test_fault_counts_and_clearing(self):
        token = self.login()
        self.set_fault(endpoint="profile", status=503, times=2)
        self.set_fault(endpoint="ru_cidrs", status=500)
        statuses = [self.call("GET", "/api/client/profile", token=token)[0] for _ in range(3)]
        self.assertEqual(statuses, [503, 503, 200])
        self.assertEqual(self.call_json("GET", "/_test/fault"),
                         (200, [{"endpoint": "ru_cidrs", "status": 500}]))
        self.call("DELETE", "/_test/fault?endpoint=ru_cidrs")
        self.assertEqual(self.call("GET", "/api/client/geo/ru-cidrs", token=token)[0], 200)

    def test_replaced_answer_has_no_effect(self):
        self.set_fault(endpoint="logs", status=503, times=1)
        token = self.login()
        self.assertEqual(self.call("POST", "/api/client/logs", report(""), token)[0], 503)
        self.assertEqual(self.call_json("GET", "/_test/reports"), (200, []))
        self.set_fault(endpoint="login", status=200, body="{}")
        self.assertEqual(self.call("POST", "/api/auth/login",
                                   {"username": "demo", "password": "demo-password"})[2], b"{}")

    def test_huge_body_is_streamed_whole(self):
        token = self.login()
        for size_mb, chunked in ((20, False), (0.1, True)):
            with self.subTest(size_mb=size_mb, chunked=chunked):
                self.set_fault(endpoint="profile", huge_body_mb=size_mb, chunked=chunked, times=1)
                with self.open("GET", "/api/client/profile", token=token) as resp:
                    length = resp.headers["Content-Length"]
                    received = 0
                    while block := resp.read(1 << 20):
                        received += len(block)
                expected = int(size_mb * 1024 * 1024)
                self.assertEqual(received, expected)
                self.assertEqual(length, None if chunked else str(expected))

    def test_delay_and_stall_outlast_a_short_client_limit(self):
        token = self.login()
        self.set_fault(endpoint="profile", delay_ms=3000, times=1)
        with self.assertRaises((TimeoutError, urllib.error.URLError)):
            self.open("GET", "/api/client/profile", token=token, timeout=0.5)
        self.set_fault(endpoint="profile", stall_after_headers_ms=5000, times=1)
        with self.open("GET", "/api/client/profile", token=token, timeout=0.5) as resp:
            self.assertEqual(resp.status, 200)
            with self.assertRaises(TimeoutError):
                resp.read()
        self.assertEqual(self.call("GET", "/api/client/profile", token=token)[0], 200)

    def test_delay_then_normal_answer(self):
        self.set_fault(endpoint="login", delay_ms=200, times=1)
        self.login()

    def test_dropped_connection(self):
        self.set_fault(endpoint="update", drop=True, times=1)
        with self.assertRaises((urllib.error.URLError, ConnectionError, http.client.HTTPException)):
            self.open("GET", "/api/client/update?platform=linux&version=1.0.0")
        self.assertEqual(self.update_check(), {"available": False})

    def test_bad_faults_are_refused(self):
        faults = [{"endpoint": "nothing", "status": 500}, {"status": 500},
                  {"endpoint": "profile", "stauts": 500}, {"endpoint": "profile", "status": "500"},
                  {"endpoint": "profile", "delay_ms": True}, {"endpoint": "profile", "times": 0},
                  {"endpoint": "profile", "body": "x", "huge_body_mb": 1},
                  {"endpoint": "profile", "body_base64": "%%%"}]
        for fault in faults:
            with self.subTest(fault=fault):
                self.assertEqual(self.call("POST", "/_test/fault", fault)[0], 400)
        self.assertEqual(self.call_json("GET", "/_test/fault"), (200, []))

    # Control and routing

    def test_data_replacement_keeps_sessions_of_remaining_accounts(self):
        token = self.login()
        account = copy.deepcopy(DEMO["accounts"][0])
        account["profile"]["servers"] = []
        self.assertEqual(self.call("POST", "/_test/data", {"accounts": [account]})[0], 200)
        status, profile = self.call_json("GET", "/api/client/profile", token=token)
        self.assertEqual((status, profile["servers"]), (200, []))
        other = {"login": " Other ", "password": "pw-other", "profile": {"user": {}}}
        self.call("POST", "/_test/data", {"accounts": [other],
                                          "faults": [{"endpoint": "ru_cidrs", "status": 418}]})
        self.assertEqual(self.call("GET", "/api/client/profile", token=token)[0], 401)
        other_token = self.login("other", "pw-other")
        self.assertEqual(self.call("GET", "/api/client/geo/ru-cidrs", token=other_token)[0], 418)
        for bad in ({"accounts": [{"login": "x"}]}, {"unknown": 1}, {"ru_cidrs": 5}, [],
                    {"accounts": [{**other, "expires_at": "2030-01-01"}]}):
            with self.subTest(bad=bad):
                self.assertEqual(self.call("POST", "/_test/data", bad)[0], 400)

    def test_request_log(self):
        self.login()
        self.call("GET", "/_test/reports")
        status, log = self.call_json("GET", "/_test/requests")
        self.assertEqual(len(log), 1)
        self.assertEqual((log[0]["method"], log[0]["path"], json.loads(log[0]["body"])),
                         ("POST", "/api/auth/login",
                          {"username": "demo", "password": "demo-password"}))
        self.assertEqual(log[0]["headers"]["Content-Type"], "application/json")
        self.assertNotIn("Authorization", log[0]["headers"])

    def test_unknown_path_and_method(self):
        for method, path, status in (("GET", "/api/nothing", 404), ("GET", "/api/auth/login", 405),
                                     ("POST", "/api/client/profile", 405)):
            with self.subTest(path=path, method=method):
                answer = self.call_json(method, path, {} if method == "POST" else None)
                self.assertEqual(answer[0], status)
                self.assertIsInstance(answer[1]["detail"], str)


class CommandLineTest(unittest.TestCase):
    def run_service(self, *args):
        return subprocess.run([sys.executable, str(SERVICE), *args], capture_output=True,
                              text=True, timeout=30)

    def test_refuses_other_hosts_and_bad_data(self):
        with tempfile.TemporaryDirectory() as tmp:
            bad = Path(tmp) / "bad.json"
            bad.write_text('{"accounts": {}}', encoding="utf-8")
            for args in (["--host", "0.0.0.0"], ["--host", "192.0.2.1"], ["--host", "example.com"],
                         ["--data", str(bad)], ["--data", str(Path(tmp) / "missing.json")]):
                with self.subTest(args=args):
                    result = self.run_service("--data", str(HERE / "demo.json"), "--port", "0",
                                              *args)
                    self.assertEqual((result.returncode, result.stdout), (2, ""))

    def test_offers_a_stand_in_update_when_asked(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        proc, base = start_service("--data", str(HERE / "demo.json"), "--offer-update", "9.1.0",
                                   env={**os.environ, "TMPDIR": tmp.name})
        try:
            with urllib.request.urlopen(base + "/api/client/update?platform=linux&version=1.0.0",
                                        timeout=30) as resp:
                offer = json.loads(resp.read().decode("utf-8"))
            latest = offer["latest"]
            self.assertEqual((offer["available"], offer["force"], latest["version"]),
                             (True, False, "9.1.0"))
            self.assertEqual(latest["url"], base + "/downloads/zolvo-vpn_9.1.0_amd64.deb")
            self.assertEqual(offer["notes"][0]["version"], "9.1.0")
            self.assertTrue(offer["notes"][0]["notes"])
            with urllib.request.urlopen(latest["url"], timeout=30) as resp:
                package = resp.read()
            self.assertEqual((hashlib.sha256(package).hexdigest(), len(package)),
                             (latest["sha256"], latest["size"]))
            with urllib.request.urlopen(base + "/api/client/update?platform=linux&version=9.1.0",
                                        timeout=30) as resp:
                self.assertEqual(json.loads(resp.read()), {"available": False})
        finally:
            stop_service(proc)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(os.listdir(tmp.name), [], "the stand-in package outlived the service")
        for version in ("", "../x", "1.0 beta", "-1"):
            with self.subTest(version=version):
                result = self.run_service("--data", str(HERE / "demo.json"), "--port", "0",
                                          "--offer-update", version)
                self.assertEqual((result.returncode, result.stdout), (2, ""))

    def test_faults_from_the_data_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            data = Path(tmp) / "data.json"
            data.write_text(json.dumps({**DEMO, "faults": [{"endpoint": "update", "status": 500}]}),
                            encoding="utf-8")
            proc, base = start_service("--data", str(data), "--host", "localhost")
            try:
                with self.assertRaises(urllib.error.HTTPError) as failure:
                    urllib.request.urlopen(base + "/api/client/update?platform=linux", timeout=30)
                self.assertEqual(failure.exception.code, 500)
                failure.exception.close()
            finally:
                stop_service(proc)


if __name__ == "__main__":
    unittest.main()
