"""`qlix auth`: browser sign-in end to end (a recording opener on PATH plays
the browser, the HTTPS services stand-in plays the account service), the
status, token and logout texts with a token from each source, and the
credential store through a real Secret Service when one can be started."""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "services"))

from qlix_run import QlixTestCase  # noqa: E402
from services import Services  # noqa: E402

OPENER = textwrap.dedent("""\
    #!/bin/sh
    # Records the address and follows the login page's redirect like a browser.
    printf '%s\\n' "$1" >> "$OPENER_LOG"
    redirect=$(python3 -c 'import sys, urllib.parse as u; print(u.parse_qs(u.urlsplit(sys.argv[1]).query)["redirect_uri"][0])' "$1")
    curl -s -o /dev/null --noproxy '*' --max-time 20 "$redirect?$OPENER_QUERY"
    """)

ACCOUNT = {"id": "42", "full_name": "Ann Example", "account_email": {"email_address": "ann@mail.example"}}


def service_routes():
    return [
        {"method": "POST", "path": "/webview_tokens_query",
         "json": {"native_sso_etoken": "etok", "native_sso_token": "req-1"}},
        {"method": "POST", "path": "/webview_blobs_decrypt", "form": {"blob": "BLOB", "request_token": "req-1"},
         "json": {"access_token": "acct-token", "xgh_account_id": 77}},
        {"method": "POST", "path": "/graphql", "body_contains": "xfr_create_profile_token",
         "json": {"data": {"xfr_create_profile_token": {"profile_tokens": [
             {"profile_id": "p", "access_token": "prof-token"}]}}}},
        {"method": "POST", "path": "/graphql", "form": {"client_doc_id": "18255115163937481268010734183"},
         "json": {"data": {"viewer": {"user": {"account": ACCOUNT}}}}},
    ]


def read(path):
    with open(path) as f:
        return f.read()


class AuthCase(QlixTestCase):
    def setUp(self):
        super().setUp()
        self.services = Services(https=True, routes=service_routes()).start()
        self.addCleanup(self.services.stop)
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        opener = os.path.join(bin_dir, "xdg-open")
        with open(opener, "w") as f:
            f.write(OPENER)
        os.chmod(opener, 0o755)
        self.opener_log = os.path.join(self.tmp, "opened.txt")
        self.env.update({
            "PATH": bin_dir + ":" + self.env["PATH"],
            "SSL_CERT_FILE": self.services.ca_cert,
            "QLIX_ENDPOINT_ZELT_XGH_GRAPHAPI_BASE": self.services.url,
            "QLIX_ENDPOINT_ZELT_AUTH_URL": self.services.url + "/login",
            "OPENER_LOG": self.opener_log,
            "OPENER_QUERY": "token=hashed&blob=BLOB",
            "QLIX_NO_KEYRING": "1",
        })
        self.auth_json = os.path.join(self.config_dir, "auth.json")
        self.config_json = os.path.join(self.config_dir, "config.json")
        # The data-sharing question was answered before, unless a test says otherwise.
        self.consent_file = os.path.join(self.home, ".local", "share", "ZeltXR", "device_data", "tools_consent.txt")
        self.write_json(self.consent_file, {"ConsentValue": 0, "ConsentVersion": 1, "UserConsentCachedValue": 2})

    def write_json(self, path, doc):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            json.dump(doc, f)


class Login(AuthCase):
    def test_sign_in_falls_back_to_a_private_auth_file(self):
        # No Secret Service here (no session bus), and none asked for.
        for env in ({"QLIX_NO_KEYRING": "1"}, {"QLIX_NO_KEYRING": None, "DBUS_SESSION_BUS_ADDRESS": None}):
            with self.subTest(env=env):
                shutil.rmtree(self.config_dir, ignore_errors=True)
                r = self.qlix("auth", "login", env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                out = r.stdout
                self.assertTrue(out.startswith("Logging in with Zelt account...\n\n┌"), out)
                self.assertIn("│                    AUTHENTICATION                      │\n", out)
                self.assertIn("Browser opened. Complete the login in your browser.\n\n"
                              "Waiting for authentication callback (timeout: 5 minutes)...\n", out)
                self.assertTrue(out.endswith("\n✓ Authentication successful!\n  Welcome, Ann Example!\n"
                                             "\n✓ Login successful!\n✓ Token saved\n"
                                             "\nYou can now use qlix commands that require authentication.\n"), out)
                with open(self.auth_json) as f:
                    self.assertEqual(json.load(f), {"user_token": "acct-token", "user_id": None, "user_email": None})
                self.assertEqual(stat.S_IMODE(os.stat(self.auth_json).st_mode), 0o600)
                self.assertEqual(stat.S_IMODE(os.stat(self.config_dir).st_mode), 0o700)
        opened = read(self.opener_log).split()
        self.assertTrue(opened[0].startswith(self.services.url + "/login/?native_app_id="), opened)
        self.assertNotIn("acct-token", r.stderr)
        # The client token went to the service, never to the browser.
        self.assertNotIn("access_token", opened[0])

    def test_a_first_sign_in_asks_the_data_sharing_question(self):
        os.remove(self.consent_file)
        r = self.qlix("auth", "login", input_text=" YES \n")
        self.assertEqual(r.returncode, 0, r.stderr)
        tail = r.stdout.split("\nYou can now use qlix commands that require authentication.\n", 1)[1]
        self.assertTrue(tail.startswith("\n" + "─" * 61 + "\n\n\nShare additional data with Zelt to improve "
                                        "developer tools?\n\n"), tail)
        self.assertTrue(tail.endswith("Do you want to share additional data? [y/N]: "
                                      "\nThank you for helping improve Zelt developer tools!\n"), tail)
        with open(self.consent_file) as f:
            self.assertEqual(json.load(f)["ConsentValue"], 1)
        # Answered once, never asked again.
        r = self.qlix("auth", "login", input_text="y\n")
        self.assertTrue(r.stdout.endswith("\nYou can now use qlix commands that require authentication.\n"), r.stdout)

    def test_nowhere_to_save_prints_the_export_line(self):
        blocker = os.path.join(self.tmp, "blocker")
        with open(blocker, "w") as f:
            f.write("a file where the configuration folder would go")
        r = self.qlix("auth", "login", env={"QLIX_CONFIG_DIR": os.path.join(blocker, "qlix")})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.endswith("\n✓ Login successful!\n\n⚠ Could not save token (system keychain unavailable).\n"
                                          "  To use qlix in this session, run:\n\n    export QLIX_TOKEN=acct-token\n"
                                          "\nYou can now use qlix commands that require authentication.\n"), r.stdout)
        self.assertIn("Failed to save token to auth config file: Authorization failed: Could not create config dir: ", r.stderr)

    def test_busy_preferred_port_uses_another(self):
        holder = socket.socket()
        try:
            holder.bind(("127.0.0.1", 23452))
            holder.listen(1)
        except OSError:
            pass  # somebody else holds it: busy either way
        try:
            r = self.qlix("auth", "login")
        finally:
            holder.close()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        port = self.services.requests("/webview_tokens_query")[0]["form"]["port"]
        self.assertNotEqual(port, "23452")
        self.assertIn("redirect_uri=http%3A%2F%2F127.0.0.1%3A" + port + "%2Fwebzelt-login",
                      read(self.opener_log))

    def test_denied_sign_in_is_cancelled_cleanly(self):
        r = self.qlix("auth", "login", "--ambrel", env={"OPENER_QUERY": "error=access_denied"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith("Logging in with Ambrel account...\n"), r.stdout)
        self.assertTrue(r.stdout.endswith("\nLogin cancelled.\n\nTo authenticate, you can set a token directly:\n"
                                          "  export QLIX_TOKEN=<your_token>\n"), r.stdout)
        self.assertFalse(os.path.exists(self.auth_json))
        self.assertEqual(self.services.requests("/webview_blobs_decrypt"), [])

    def test_service_failure_fails_the_command(self):
        self.services.set_routes([{"path": "/webview_tokens_query", "status": 500, "body": "oops"}])
        r = self.qlix("auth", "login")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Error: OAuth login failed\n\nCaused by:\n"
                                   "    Device code request failed: HTTP 500 Internal Server Error: oops\n")
        self.assertFalse(os.path.exists(self.opener_log))


class StatusTokenLogout(AuthCase):
    def test_each_source_in_the_resolution_order(self):
        self.write_json(self.config_json, {"color": True, "user_token": "from-config"})
        r = self.qlix("auth", "token")
        self.assertEqual((r.returncode, r.stdout), (0, "from-config\n"))
        self.write_json(self.auth_json, {"user_token": "from-auth", "user_id": "42", "user_email": "a@b.example"})
        r = self.qlix("auth", "token", "-o", "json")
        self.assertEqual(r.stdout, '{\n  "source": "auth/config file",\n  "token": "from-auth"\n}\n')
        self.assertEqual(self.qlix("--json", "auth", "token").stdout, r.stdout)
        r = self.qlix("auth", "token", env={"QLIX_TOKEN": "from-env"})
        self.assertEqual(r.stdout, "from-env\n")
        r = self.qlix("auth", "status", "--quick", env={"QLIX_TOKEN": "from-env"})
        self.assertEqual(r.stdout, "Authentication: ✓ Authenticated\nToken source: environment variable (QLIX_TOKEN)\n")
        self.assertEqual(self.services.requests(), [])
        # Without --quick the user is looked up with the resolved token.
        r = self.qlix("auth", "status", "-o", "json", env={"QLIX_TOKEN": "from-env"})
        self.assertEqual(json.loads(r.stdout), {"authenticated": True, "email": "ann@mail.example",
                                                "name": "Ann Example", "source": "environment variable (QLIX_TOKEN)",
                                                "user_id": "42"})
        self.assertEqual(self.services.requests("/graphql")[0]["headers"]["authorization"], "Bearer from-env")
        r = self.qlix("auth", "status")
        self.assertEqual(r.stdout, "Authentication: ✓ Authenticated\nToken source: auth/config file\nName: Ann Example\n"
                                   "User ID: 42\nEmail: ann@mail.example\n")

    def test_debug_log_holds_no_secrets(self):
        r = self.qlix("auth", "status", "-vv", env={"QLIX_TOKEN": "tok-secret-1",
                                             "HTTP_PROXY": "http://user:pw-secret@127.0.0.1:9"})
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Email: ann@mail.example", r.stdout)
        self.assertIn("Using HTTP proxy: http://127.0.0.1:9", r.stderr)
        self.assertIn("User info response: ", r.stderr)
        for secret in ("tok-secret-1", "pw-secret", "ann@mail.example"):
            self.assertNotIn(secret, r.stderr)

    def test_no_token_anywhere(self):
        r = self.qlix("auth", "token")
        self.assertEqual((r.returncode, r.stdout), (1, ""))
        self.assertEqual(r.stderr, "No authentication token found.\nRun 'qlix auth login' to authenticate.\n")
        r = self.qlix("auth", "status", "--output", "json")
        self.assertEqual(r.stdout, '{\n  "authenticated": false,\n  "email": null,\n  "name": null,\n'
                                   '  "source": null,\n  "user_id": null\n}\n')
        # The program-wide --json asks for the same record.
        for words in (["--json", "auth", "status"], ["auth", "status", "--json"], ["--format", "json", "auth", "status"]):
            self.assertEqual(self.qlix(*words).stdout, r.stdout, words)
        r = self.qlix("auth", "status")
        self.assertEqual(r.stdout, "Authentication: ✗ Not authenticated\n\nTo authenticate, run:\n  qlix auth login\n\n"
                                   "Or set the QLIX_TOKEN environment variable.\n")
        self.write_json(self.auth_json, {"user_token": ""})
        self.assertEqual(self.qlix("auth", "token").returncode, 1)
        with open(self.auth_json, "w") as f:
            f.write("{not json")
        r = self.qlix("auth", "status", "--quick")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Error: Failed to parse config file: "), r.stderr)

    def test_logout_clears_tokens_and_keeps_the_rest(self):
        r = self.qlix("auth", "logout")
        self.assertEqual(r.stdout, "  No profile token to clear\n  No account token to clear\n\nLogout complete.\n")
        # Regression: with a token in the environment it said only "Logout
        # complete." while every command still signed in with that token.
        env = dict(self.env, QLIX_TOKEN="tok-from-env")
        r = self.qlix("auth", "logout", env=env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "  No profile token to clear\n  No account token to clear\n\nLogout complete.\n"
                                   "QLIX_TOKEN is still set in the environment: commands keep authenticating with "
                                   "it until it is unset.\n")
        self.assertNotIn("tok-from-env", r.stdout + r.stderr)
        self.write_json(self.auth_json, {"user_token": "t", "user_id": "42", "user_email": "a@b.example"})
        self.write_json(self.config_json, {"adb_path": "/usr/bin/adb", "user_token": "old"})
        os.chmod(self.config_json, 0o640)
        r = self.qlix("auth", "logout")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, "  No profile token to clear\n  No account token to clear\n"
                                   "✓ Cleared token from auth config file\n✓ Cleared token from legacy config file\n"
                                   "\nLogout complete.\n")
        with open(self.auth_json) as f:
            self.assertEqual(f.read(), '{\n  "user_id": "42",\n  "user_email": "a@b.example"\n}')
        self.assertEqual(stat.S_IMODE(os.stat(self.auth_json).st_mode), 0o600)
        with open(self.config_json) as f:
            self.assertEqual(json.load(f), {"adb_path": "/usr/bin/adb"})
        self.assertEqual(stat.S_IMODE(os.stat(self.config_json).st_mode), 0o640)
        before = os.stat(self.config_json).st_mtime_ns
        r = self.qlix("auth", "logout")
        self.assertNotIn("Cleared token from", r.stdout)
        self.assertEqual(os.stat(self.config_json).st_mtime_ns, before)


    def test_a_token_that_cannot_be_cleared_fails_the_logout(self):
        # Tests run as root, where modes do not stop a write: a folder where
        # a file's lock belongs does.
        for blocked, label, other, other_label in (
                (self.auth_json, "auth config file", self.config_json, "legacy config file"),
                (self.config_json, "legacy config file", self.auth_json, "auth config file")):
            with self.subTest(blocked=label):
                self.write_json(blocked, {"user_token": "kept", "user_id": "42"})
                self.write_json(other, {"user_token": "other"})
                os.makedirs(blocked + ".lock")
                r = self.qlix("auth", "logout")
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertNotIn("Logout complete.", r.stdout)
                self.assertIn("✗ Failed to clear token from %s: cannot open the lock file %s.lock: Is a directory\n"
                              % (label, blocked), r.stdout)
                # The other file's step still ran.
                self.assertIn("✓ Cleared token from %s\n" % other_label, r.stdout)
                self.assertEqual(json.loads(read(blocked))["user_token"], "kept")
                self.assertNotIn("user_token", json.loads(read(other)))
                # Once the way is clear, the same logout completes.
                os.rmdir(blocked + ".lock")
                r = self.qlix("auth", "logout")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("✓ Cleared token from %s\n" % label, r.stdout)
                self.assertTrue(r.stdout.endswith("\nLogout complete.\n"), r.stdout)
                self.assertNotIn("user_token", json.loads(read(blocked)))
        # Regression: an auth file that cannot be read counted as holding no
        # token, and the logout said it was complete.
        os.unlink(self.auth_json)
        os.makedirs(self.auth_json)
        r = self.qlix("auth", "logout")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertNotIn("Logout complete.", r.stdout)
        self.assertIn("✗ Failed to clear token from auth config file: ", r.stdout)
        os.rmdir(self.auth_json)
        # A lock that cannot be taken over a file with no token: nothing to
        # clear, so nothing failed.
        os.makedirs(self.auth_json + ".lock")
        r = self.qlix("auth", "logout")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.endswith("\nLogout complete.\n"), r.stdout)


class SecretService(AuthCase):
    """The credential store through gnome-keyring on a private session bus."""

    SCRIPT = textwrap.dedent("""\
        set -e
        printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        # Wait until the login collection exists and is unlocked.
        i=0
        until gdbus call --session --dest org.freedesktop.secrets \
            --object-path /org/freedesktop/secrets/collection/login \
            --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked 2>/dev/null \
            | grep -q false; do
          i=$((i + 1)); [ $i -lt 100 ] || exit 3; sleep 0.1
        done
        "$QLIX" auth login > "$OUT/login.txt" 2>&1
        "$QLIX" auth token -o json > "$OUT/token.txt"
        "$QLIX" auth logout > "$OUT/logout.txt"
        "$QLIX" auth token > "$OUT/after.txt" 2>&1 || echo "status $?" >> "$OUT/after.txt"
        """)

    @staticmethod
    def end_keyring_daemons(runtime_dir):
        """The keyring daemon outlives its session bus: end the ones this test
        started (those running with its private runtime folder), by pid."""
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/comm" % pid) as f:
                    if not f.read().startswith("gnome-keyring"):
                        continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("XDG_RUNTIME_DIR=" + runtime_dir).encode() not in f.read().split(b"\0"):
                        continue
                os.kill(int(pid), signal.SIGTERM)
            except (OSError, ValueError):
                pass

    def test_tokens_round_trip_through_the_secret_service(self):
        for tool in ("dbus-run-session", "gnome-keyring-daemon", "gdbus"):
            if not shutil.which(tool):
                self.skipTest("%s is not installed" % tool)
        out = os.path.join(self.tmp, "out")
        os.makedirs(out)
        env = dict(self.env)
        env.pop("QLIX_NO_KEYRING")
        env.update({"QLIX": os.environ["QLIX_BINARY"], "OUT": out,
                    "XDG_RUNTIME_DIR": os.path.join(self.tmp, "run"), "XDG_DATA_HOME": os.path.join(self.tmp, "data")})
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        self.addCleanup(self.end_keyring_daemons, env["XDG_RUNTIME_DIR"])
        probe = subprocess.run(["dbus-run-session", "--", "sh", "-c",
                                "printf test-password | gnome-keyring-daemon --unlock --components=secrets"],
                               env=env, capture_output=True, timeout=60)
        if probe.returncode != 0:
            self.skipTest("no Secret Service could be started here: %s" % probe.stderr.decode(errors="replace"))
        r = subprocess.run(["dbus-run-session", "--", "sh", "-c", self.SCRIPT], env=env, capture_output=True,
                           timeout=120)
        login = read(os.path.join(out, "login.txt")) if os.path.exists(os.path.join(out, "login.txt")) else ""
        self.assertEqual(r.returncode, 0, r.stderr.decode() + login)
        self.assertIn("✓ Token saved\n", login)
        self.assertNotIn("WARN", login.upper().replace("WARNING", "WARN"), login)
        self.assertEqual(json.loads(read(os.path.join(out, "token.txt"))),
                         {"source": "keychain (account)", "token": "acct-token"})
        self.assertFalse(os.path.exists(self.auth_json))  # the store took it; no file fallback
        self.assertEqual(read(os.path.join(out, "logout.txt")),
                         "✓ Cleared profile token\n✓ Cleared account token\n\nLogout complete.\n")
        self.assertIn("status 1", read(os.path.join(out, "after.txt")))


if __name__ == "__main__":
    unittest.main()
