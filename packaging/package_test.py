#!/usr/bin/env python3
"""Installing and packaging, from a build tree:

- `cpack -G DEB` builds the Debian package into a scratch folder; `dpkg -x` unpacks it into a
  scratch root (nothing is installed on this machine, root or not). Its control data, its files,
  its systemd unit (checked with `systemd-analyze verify` and `security`), and the binary it
  holds, run with `--version` and then with the configuration it holds against a fake upstream.
- `cmake --install` into a scratch prefix, and with DESTDIR for the prefix /usr.

    package_test.py --build-dir build/test --source-dir .
"""

import argparse
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

BUILD_DIR: Path
SOURCE_DIR: Path

UNIT_EXEC_START = "ExecStart=/usr/bin/tollwick -c /etc/tollwick/config.yaml"


def run(argv, **kwargs):
    """Runs a command without standard input; fails the test with its output when it fails."""
    result = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise AssertionError(
            f"{' '.join(map(str, argv))} exited {result.returncode}\n{result.stdout}\n{result.stderr}"
        )
    return result


def project_version():
    text = (SOURCE_DIR / "CMakeLists.txt").read_text()
    return re.search(r"project\(tollwick VERSION (\S+)", text).group(1)


def unit_settings(text):
    """The Key=value lines of a unit file, as a dict of lists (a key may repeat)."""
    settings = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";", "[")):
            continue
        key, _, value = line.partition("=")
        settings.setdefault(key, []).append(value)
    return settings


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FakeUpstream:
    """An OpenAI-compatible upstream on 127.0.0.1 that answers every chat completion with a
    fixed event stream and remembers what it was sent."""

    EVENTS = (
        b'data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,'
        b'"delta":{"content":"hi"}}]}\n\n'
        b"data: [DONE]\n\n"
    )

    def __init__(self):
        self.requests = []
        upstream = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("content-length", "0")))
                upstream.requests.append((self.path, dict(self.headers.items()), body))
                self.send_response(200)
                self.send_header("content-type", "text/event-stream")
                self.send_header("content-length", str(len(FakeUpstream.EVENTS)))
                self.end_headers()
                self.wfile.write(FakeUpstream.EVENTS)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="tollwick-package-"))
        out = cls.scratch / "out"
        run(["cpack", "-G", "DEB", "--config", BUILD_DIR / "CPackConfig.cmake", "-B", out])
        debs = sorted(out.glob("*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = cls.scratch / "root"
        run(["dpkg", "-x", cls.deb, cls.root])
        cls.control = cls.scratch / "control"
        run(["dpkg-deb", "-e", cls.deb, cls.control])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def field(self, name):
        return run(["dpkg-deb", "-f", self.deb, name]).stdout.strip()

    def test_control_data_names_dependencies_and_the_conffile(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        version = project_version()
        self.assertEqual(self.deb.name, f"tollwick_{version}_{arch}.deb")
        self.assertEqual(self.field("Package"), "tollwick")
        self.assertEqual(self.field("Version"), version)
        self.assertEqual(self.field("Architecture"), arch)
        self.assertTrue(self.field("Maintainer"))
        # Computed by dpkg-shlibdeps from the libraries the binary links, with versions.
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {re.match(r"[a-z0-9.+-]+", d).group(0) for d in depends}
        for library in ("libc6", "libssl3", "libnghttp2-14", "libfyaml0", "libstdc++6"):
            self.assertIn(library, names, depends)
        self.assertTrue(any(d.startswith("libc6 (>= ") for d in depends), depends)
        # Met on this machine (versions and virtual packages included): the package installs.
        run(["dpkg-checkbuilddeps", "-d", self.field("Depends"), "/dev/null"])
        # The configuration is a conffile: an upgrade keeps the administrator's edits.
        self.assertEqual((self.control / "conffiles").read_text().split(), ["/etc/tollwick/config.yaml"])
        for script in ("postinst", "prerm", "postrm"):
            path = self.control / script
            self.assertTrue(os.access(path, os.X_OK), script)
            run(["sh", "-n", path])

    def test_files_and_their_places(self):
        files = sorted(
            str(p.relative_to(self.root)) for p in self.root.rglob("*") if not p.is_dir()
        )
        self.assertEqual(
            files,
            [
                "etc/tollwick/config.yaml",
                "lib/systemd/system/tollwick.service",
                "usr/bin/tollwick",
                "usr/share/doc/tollwick/README.md",
            ],
        )
        self.assertEqual(
            (self.root / "etc/tollwick/config.yaml").read_bytes(),
            (SOURCE_DIR / "config/default.yaml").read_bytes(),
        )
        self.assertEqual(
            (self.root / "usr/share/doc/tollwick/README.md").read_bytes(),
            (SOURCE_DIR / "README.md").read_bytes(),
        )
        self.assertTrue(os.access(self.root / "usr/bin/tollwick", os.X_OK))

    def test_unit_is_hardened_and_verifies(self):
        unit = (self.root / "lib/systemd/system/tollwick.service").read_text()
        settings = unit_settings(unit)
        self.assertEqual(settings["ExecStart"], [UNIT_EXEC_START.partition("=")[2]])
        self.assertEqual(settings["Restart"], ["on-failure"])
        self.assertEqual(settings["DynamicUser"], ["yes"])
        self.assertEqual(settings["NoNewPrivileges"], ["yes"])
        self.assertEqual(settings["ProtectSystem"], ["strict"])
        self.assertEqual(settings["PrivateTmp"], ["yes"])
        self.assertEqual(settings["RestrictAddressFamilies"], ["AF_UNIX AF_INET AF_INET6"])

        # verify needs the ExecStart binary to exist: check a copy that runs the unpacked one.
        copy = self.scratch / "verify" / "tollwick.service"
        copy.parent.mkdir(exist_ok=True)
        copy.write_text(
            unit.replace(
                UNIT_EXEC_START,
                f"ExecStart={self.root}/usr/bin/tollwick -c {self.root}/etc/tollwick/config.yaml",
            )
        )
        verified = run(["systemd-analyze", "verify", copy])
        # verify exits 0 on settings it ignores, with a line for each: none may be printed.
        self.assertEqual(verified.stdout + verified.stderr, "")

        # systemd's own reading of the settings: each hardening item is in effect.
        security = run(["systemd-analyze", "security", "--offline=true", copy]).stdout
        for check in (
            "User=/DynamicUser=",
            "NoNewPrivileges=",
            "ProtectSystem=",
            "PrivateTmp=",
            "RestrictAddressFamilies=~AF_PACKET",
            "RestrictAddressFamilies=~AF_NETLINK",
            "RestrictAddressFamilies=~…",
        ):
            line = next((l for l in security.splitlines() if l[2:].startswith(check + " ")), None)
            self.assertIsNotNone(line, f"{check} not in:\n{security}")
            self.assertTrue(line.startswith("✓"), line)
        self.assertRegex(security, r"✓ ProtectSystem=\s+Service has strict read-only access")

    def test_installed_binary_prints_its_version(self):
        result = run([self.root / "usr/bin/tollwick", "--version"])
        self.assertEqual(result.stdout, f"tollwick {project_version()}\n")

    def test_installed_binary_serves_with_the_installed_configuration(self):
        upstream = FakeUpstream()
        self.addCleanup(upstream.close)
        port = free_port()
        # The installed configuration with its bind address and upstream changed, nothing else.
        installed = (self.root / "etc/tollwick/config.yaml").read_text()
        config = installed.replace('bind: "127.0.0.1:8080"', f'bind: "127.0.0.1:{port}"')
        config = config.replace('upstream-url: "https://api.openai.com"', f'upstream-url: "{upstream.url}"')
        changed = [a for a, b in zip(installed.splitlines(), config.splitlines()) if a != b]
        self.assertEqual(len(changed), 2, changed)
        work = self.scratch / "work"
        work.mkdir()
        (work / "config.yaml").write_text(config)

        log = open(work / "stdout", "w+")
        self.addCleanup(log.close)
        env = dict(os.environ, NO_COLOR="1", HOME=str(work))
        process = subprocess.Popen(
            [self.root / "usr/bin/tollwick", "-c", work / "config.yaml"],
            cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
        )

        def stop():
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                process.wait(30)

        self.addCleanup(stop)
        base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 60
        while True:
            self.assertIsNone(process.poll(), (work / "stdout").read_text())
            try:
                with urllib.request.urlopen(base + "/health", timeout=5) as r:
                    self.assertEqual(r.status, 200)
                    break
            except (urllib.error.URLError, ConnectionError):
                self.assertLess(time.monotonic(), deadline, "no answer on /health")
                time.sleep(0.1)

        request = urllib.request.Request(
            base + "/v1/chat/completions",
            data=json.dumps(
                {"model": "gpt-4o", "stream": True, "messages": [{"role": "user", "content": "hi"}]}
            ).encode(),
            headers={"content-type": "application/json", "authorization": "Bearer sk-test"},
        )
        with urllib.request.urlopen(request, timeout=30) as r:
            self.assertEqual(r.status, 200)
            self.assertEqual(r.headers["content-type"], "text/event-stream")
            self.assertEqual(r.read(), FakeUpstream.EVENTS)
        self.assertEqual(len(upstream.requests), 1)
        path, headers, body = upstream.requests[0]
        self.assertEqual(path, "/v1/chat/completions")
        self.assertEqual({k.lower(): v for k, v in headers.items()}["authorization"], "Bearer sk-test")
        self.assertEqual(json.loads(body)["stream"], True)

        stop()
        lines = (work / "stdout").read_text().splitlines()
        self.assertRegex(lines[0], r" INFO ThreadId\(\d+\) tollwick: Starting TOLLWICK v")
        self.assertTrue(
            any(l.endswith(f"Starting TOLLWICK proxy server on 127.0.0.1:{port}") for l in lines),
            lines,
        )


class CmakeInstall(unittest.TestCase):
    def setUp(self):
        self.scratch = Path(tempfile.mkdtemp(prefix="tollwick-install-"))
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def test_prefix_holds_everything_and_the_unit_names_it(self):
        prefix = self.scratch / "prefix"
        run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])
        files = sorted(str(p.relative_to(prefix)) for p in prefix.rglob("*") if not p.is_dir())
        self.assertEqual(
            files,
            [
                "bin/tollwick",
                "etc/tollwick/config.yaml",
                "lib/systemd/system/tollwick.service",
                "share/doc/tollwick/README.md",
            ],
        )
        unit = unit_settings((prefix / "lib/systemd/system/tollwick.service").read_text())
        self.assertEqual(
            unit["ExecStart"], [f"{prefix}/bin/tollwick -c {prefix}/etc/tollwick/config.yaml"]
        )
        # A second install keeps an edited configuration.
        config = prefix / "etc/tollwick/config.yaml"
        config.write_text("server:\n  bind: \"127.0.0.1:9\"\n")
        run(["cmake", "--install", BUILD_DIR, "--prefix", prefix])
        self.assertEqual(config.read_text(), "server:\n  bind: \"127.0.0.1:9\"\n")

    def test_prefix_usr_puts_configuration_in_etc_and_unit_in_lib(self):
        destdir = self.scratch / "destdir"
        run(["cmake", "--install", BUILD_DIR, "--prefix", "/usr"], env=dict(os.environ, DESTDIR=str(destdir)))
        files = sorted(str(p.relative_to(destdir)) for p in destdir.rglob("*") if not p.is_dir())
        self.assertEqual(
            files,
            [
                "etc/tollwick/config.yaml",
                "lib/systemd/system/tollwick.service",
                "usr/bin/tollwick",
                "usr/share/doc/tollwick/README.md",
            ],
        )
        unit = (destdir / "lib/systemd/system/tollwick.service").read_text()
        self.assertIn(UNIT_EXEC_START + "\n", unit)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True, type=Path)
    parser.add_argument("--source-dir", required=True, type=Path)
    args, rest = parser.parse_known_args()
    BUILD_DIR = args.build_dir.resolve()
    SOURCE_DIR = args.source_dir.resolve()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
