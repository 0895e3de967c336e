"""Drives the real stavel against the real staveld on the end-to-end stage
(a network namespace of its own with the sandbox and real proxies): sign-in
by pasting the browser's final address, status, servers, server choice,
connect, disconnect and versions.

usage: e2e_test.py --staveld STAVELD --stavel STAVEL"""

import os
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tests", "e2e"))

import harness  # noqa: E402

STAVELD, STAVEL = None, None


class StavelTest(harness.ClientTest):
    @classmethod
    def make_stage(cls):
        return harness.Stage(STAVELD)

    @classmethod
    def begin(cls):
        cls.stage.start()
        # An opener that only records what it was asked to open, found first
        # on the PATH, so no browser starts.
        cls.bin = tempfile.mkdtemp(prefix="stv-cli-bin-", dir=cls.stage.tmp)
        cls.opened = os.path.join(cls.bin, "opened")
        opener = os.path.join(cls.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$1\" >> %s\n" % cls.opened)
        os.chmod(opener, 0o755)
        cls.env = cls.stage.env()
        cls.env["PATH"] = cls.bin + os.pathsep + cls.env.get("PATH", "")

    def stavel(self, *args, timeout=90):
        r = subprocess.run(self.stage.inside(STAVEL, *args), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           env=self.env, timeout=timeout)
        return r.returncode, r.stdout, r.stderr

    def fetch_callback(self, url):
        """Plays the browser inside the namespace: the sign-in page answers
        with a redirect to the service's loopback callback; its address is
        what a user would copy from the address bar."""
        code = ("import urllib.request,sys\n"
                "class N(urllib.request.HTTPRedirectHandler):\n"
                "  def redirect_request(self,*a,**k): return None\n"
                "o=urllib.request.build_opener(N)\n"
                "try:\n  o.open(sys.argv[1])\n"
                "except urllib.error.HTTPError as e:\n  print(e.headers['Location'])\n")
        r = subprocess.run(self.stage.inside("python3", "-c", code, url), stdout=subprocess.PIPE,
                           text=True, timeout=30, check=True)
        return r.stdout.strip()

    def test_commands(self):
        # Not signed in yet.
        self.check_signed_out(self.stavel())

        # Interactive sign-in finished by pasting the final address.
        p = subprocess.Popen(self.stage.inside(STAVEL, "login"), stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=self.env)
        lines = []
        url = None
        while url is None:
            line = p.stdout.readline()
            if not line:
                self.fail("stavel login ended early: %s %s" % (lines, p.stderr.read()))
            lines.append(line)
            if line.startswith("  http"):
                url = line.strip()
        back = self.fetch_callback(url)
        self.assertTrue(back.startswith("http://127.0.0.1:"), back)
        p.stdin.write("  not an address\n" + back + "\n")
        p.stdin.close()
        # Read on from the same buffered stream; a stuck sign-in is killed.
        timer = threading.Timer(90, p.kill)
        timer.start()
        try:
            rest, errout = p.stdout.read(), p.stderr.read()
            p.wait()
        finally:
            timer.cancel()
        out = "".join(lines) + rest
        self.assertEqual(p.returncode, 0, out + errout)
        self.assertIn("(браузер открыт)\n", out)
        with open(self.opened) as f:
            self.assertEqual(f.read().strip(), url)
        self.assertIn("\nВход выполнен: user@example.com\n\nАккаунт ", out)
        self.assertTrue(errout.strip(), "the wrong paste is reported")

        self.check_servers(self.stavel("servers"))
        self.check_use()
        rc, out, err = self.stavel("use", "нет-такого")
        self.assertEqual(rc, 1)
        self.assertEqual(err, "stavel: нет сервера \"нет-такого\" (список: stavel servers)\n")

        rc, out, err = self.stavel("up", timeout=120)
        self.assertEqual(rc, 0, out + err + self.stage.read("staveld.log"))
        self.assertTrue(out.startswith("Подключаюсь…\nАккаунт "), out)
        self.assertRegex(out, r"\nПодключение +подключено · 🇩🇪 Франкфурт · \d+s\n")
        self.assertRegex(out, r"\nСервер +🇩🇪 Франкфурт\n")

        rc, out, err = self.stavel("status")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"\nЗа сеанс +↑ .+  ↓ .+\n")

        rc, out, err = self.stavel("servers")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"(?m)^● 🇩🇪 Франкфурт ")
        self.assertNotIn("Задержка видна", out)

        rc, out, err = self.stavel("down")
        self.assertEqual((rc, out, err), (0, "Отключено.\n", ""))
        rc, out, err = self.stavel("status")
        self.assertRegex(out, r"\nПодключение +отключено\n")

        self.check_version()

        rc, out, err = self.stavel("route", "add", "domain", "direct", "example.ru")
        self.assertEqual(rc, 0, err)
        # The service stores the value in its normal form.
        self.assertRegex(out, r"^1\. Домены напрямую: (domain:)?example\.ru\n"
                              r"Российские сайты напрямую: нет\nОстальной трафик: через Orvane\n")
        rc, out, err = self.stavel("route", "add", "port", "block", "443")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith("stavel: ") and len(err) > len("stavel: \n"), err)
        self.assertRegex(err, "[а-яА-Я]", "the service's own Russian message")
        rc, out, err = self.stavel("route", "rm", "1")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("Своих правил нет.\n"), out)

        rc, out, err = self.stavel("update", "check")
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.startswith("Доступна версия 0.5.0 (установлена %s).\n" % harness.VERSION), out)
        rc, out, err = self.stavel("update")
        self.assertEqual(rc, 0, err)
        self.assertRegex(out, r"\nСкачайте её на http://\S+\n$")

        self.check_logout()

    def test_service_stopped(self):
        env = dict(self.env)
        env["ORVANE_STAVEL_PIPE"] = os.path.join(self.stage.tmp, "nobody.sock")
        r = subprocess.run([STAVEL, "version"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "stavel %s\n" % harness.VERSION, ""))
        r = subprocess.run([STAVEL, "up"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("stavel: служба Orvane Stavel не запущена ("), r.stderr)


if __name__ == "__main__":
    args = harness.arguments("staveld", "stavel")
    STAVELD, STAVEL = os.path.abspath(args.staveld), os.path.abspath(args.stavel)
    sys.exit(harness.skipped("the end-to-end stage", "its network namespace", ("ip",))
             or harness.run_cases())
