"""The Windows programs end to end under Wine: staveld.exe in console mode on
its named pipe against the sandbox on the loopback, driven by stavel.exe:
status, sign-in by link and pasted address, the servers the backend grants,
and versions.

usage: e2e_test.py --staveld STAVELD.EXE --stavel STAVEL.EXE"""

import os
import pty
import re
import select
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import winestage  # noqa: E402
import harness  # noqa: E402  (found where winestage put it)

STAVELD, STAVEL = None, None
SCENARIO = {"servers": [{"remarks": "🇩🇪 Франкфурт", "protocol": "socks"},
                        {"remarks": "🇳🇱 Амстердам", "protocol": "http"}]}


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kw):
        return None


class E2ETest(harness.ClientTest):
    @classmethod
    def make_stage(cls):
        return winestage.Stage(SCENARIO)

    @classmethod
    def begin(cls):
        cls.service = cls.stage.spawn(STAVELD, log="staveld.log")
        cls.wait_ready()

    @classmethod
    def wait_ready(cls, limit=60):
        end = time.time() + limit
        while time.time() < end:
            if cls.service.poll() is not None:
                raise RuntimeError("staveld.exe ended with %s:\n%s"
                                   % (cls.service.returncode, cls.stage.read("staveld.log")))
            rc, _, _ = cls.stage.run(STAVEL, "status")
            if rc == 0:
                return
            time.sleep(0.5)
        raise RuntimeError("staveld.exe did not listen:\n" + cls.stage.read("staveld.log"))

    def stavel(self, *args):
        return self.stage.run(STAVEL, *args)

    def browse(self, url):
        """Plays the browser: the sign-in page redirects to the service's
        loopback callback; that address is what a user would paste."""
        try:
            urllib.request.build_opener(NoRedirect).open(url, timeout=30)
        except urllib.error.HTTPError as e:
            return e.headers["Location"]
        self.fail("the sign-in page did not redirect")

    def test_commands(self):
        log = lambda: self.stage.read("staveld.log")  # noqa: E731
        self.check_signed_out(self.stavel("status"))

        rc, out, err = self.stavel("login", "--no-wait")
        self.assertEqual((rc, err), (0, ""), log())
        url = out.strip()
        self.assertTrue(url.startswith(self.stage.ports["issuer"]), out)
        back = self.browse(url)
        self.assertTrue(back.startswith("http://127.0.0.1:"), back)
        rc, out, err = self.stavel("login", "paste", back)
        self.assertEqual((rc, out, err), (0, "Адрес принят, вход завершается.\n", ""), log())

        rc, out, err = harness.until(lambda: self.stavel("status"),
                                     lambda r: "user@example.com" in r[1], 60)
        self.assertEqual(rc, 0, err)
        self.assertIn("user@example.com", out, log())

        self.check_servers(harness.until(lambda: self.stavel("servers"),
                                         lambda r: "Франкфурт" in r[1], 60), log())
        # A Russian argument arrives whole (from the wide command line).
        self.check_use()
        self.check_version()
        self.check_logout()

    def test_interrupt_ends_the_console_service(self):
        """Ctrl+C typed on the console (Wine's, on a pseudo-terminal) ends a
        second service, on a pipe and state folder of its own, in order."""
        env = self.stage.env()
        env["ORVANE_STAVEL_PIPE"] = self.stage.pipe + "-interrupt"
        env["ORVANE_STAVEL_STATE"] = winestage.windows_path(os.path.join(self.stage.tmp, "state2"))
        pid, fd = pty.fork()
        if pid == 0:
            os.execvpe(self.stage.wine, [self.stage.wine, STAVELD], env)
        out, code, typed = b"", None, None
        end = time.time() + 90
        try:
            while time.time() < end and code is None:
                r, _, _ = select.select([fd], [], [], 0.2)
                if r:
                    try:
                        out += os.read(fd, 65536)
                    except OSError:
                        pass
                # Wine draws the console with cursor moves between the letters.
                text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out)
                if typed is None and b"msg=started" in text:
                    os.write(fd, b"\x03")
                    typed = time.time()
                done, st = os.waitpid(pid, os.WNOHANG)
                if done:
                    code = os.waitstatus_to_exitcode(st)
        finally:
            if code is None:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
            os.close(fd)
        self.assertIsNotNone(typed, out.decode("utf-8", "replace"))
        self.assertEqual(code, 0, out.decode("utf-8", "replace"))
        self.assertLess(time.time() - typed, 15)

    def test_second_instance_on_the_pipe(self):
        rc, out, err = self.stage.run(STAVELD, timeout=60)
        self.assertEqual(rc, 1)
        self.assertRegex(out + err, r"exit.*local API: ")


if __name__ == "__main__":
    args = harness.arguments("staveld", "stavel")
    STAVELD, STAVEL = os.path.abspath(args.staveld), os.path.abspath(args.stavel)
    sys.exit(harness.run_cases())
