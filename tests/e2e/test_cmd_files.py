"""`qlix files`: listing, copying both ways, deleting and creating device
paths on the stand-in headset, with names holding blanks and quotes,
symbolic links and a 50 MB file copied byte for byte."""
import glob
import json
import os
import subprocess
import time
import unittest

from device_e2e import BINARY, CliBackend, DeviceCase, NoDeviceCase, ProtocolBackend, fixture

GROUP = "files"


def child_pids(parent):
    """The processes whose parent is `parent`."""
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
        except OSError:
            continue
        if int(text[text.rindex(")") + 2:].split()[1]) == parent:
            out.append(int(name))
    return out


def wait_gone(pid, limit):
    """True once `pid` has ended (gone, or a zombie)."""
    deadline = time.monotonic() + limit
    while True:
        try:
            with open("/proc/%d/stat" % pid) as f:
                text = f.read()
            if text[text.rindex(")") + 2] in "ZX":
                return True
        except OSError:
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


class FilesTests:
    FIXTURES = (fixture("features", "files.json"),)

    def setUp(self):
        super().setUp()
        # Fixed modes, so the listings do not depend on the umask.
        for dev_path, mode in (("/sdcard/ops", 0o771), ("/sdcard/ops/sub dir", 0o771),
                               ("/sdcard/ops/my file.txt", 0o660), ("/sdcard/ops/a.txt", 0o664),
                               ("/sdcard/ops/.hidden", 0o600)):
            os.chmod(self.device.host_path(dev_path), mode)

    def test_ls_in_every_format(self):
        table = self.ok("files", "ls", "/sdcard/ops/").out
        self.assertGolden(GROUP, "ls_table.txt", table)
        self.assertEqual(self.last_commands(1), ["ls -l -- '/sdcard/ops/'"])
        self.assertGolden(GROUP, "ls_plain.txt", self.ok("--format", "plain", "files", "ls", "/sdcard/ops").out)
        out = self.ok("--json", "files", "ls", "/sdcard/ops/", "-a").out
        self.assertGolden(GROUP, "ls_all.json", out)
        entries = json.loads(out)
        self.assertEqual([e["name"] for e in entries], [".hidden", "a.txt", "my file.txt", "sub dir"])
        sub = entries[-1]
        self.assertEqual(sub, {"name": "sub dir", "path": "/sdcard/ops/sub dir", "is_directory": True,
                               "size": None, "permissions": "drwxrwx--x"})
        self.assertEqual(entries[1]["path"], "/sdcard/ops/a.txt")
        self.assertEqual(self.last_commands(1), ["ls -la -- '/sdcard/ops/'"])

    def test_ls_default_empty_and_missing(self):
        self.ok("files", "ls")
        self.assertEqual(self.last_commands(1), ["ls -l -- '/sdcard/'"])
        os.makedirs(self.device.host_path("/sdcard/empty"), exist_ok=True)
        for fmt in ("table", "plain"):
            self.assertEqual(self.ok("--format", fmt, "files", "ls", "/sdcard/empty/").out,
                             "No files found in /sdcard/empty/\n")
        self.assertEqual(self.ok("--json", "files", "ls", "/sdcard/empty", "-a").out, "[]\n")
        r = self.fails(1, "files", "ls", "/sdcard/nope")
        self.assertEqual(r.err, "Error: Failed to list files\n\nCaused by:\n    ADB command failed: Failed to list "
                                "files: ls: /sdcard/nope: No such file or directory\n")

    def test_ls_of_a_file_gives_its_own_path(self):
        with open(self.device.host_path("/sdcard/ops/a.txt")) as f:
            body = f.read()
        entries = json.loads(self.ok("--json", "files", "ls", "/sdcard/ops/a.txt").out)
        self.assertEqual([e["path"] for e in entries], ["/sdcard/ops/a.txt"])
        # What an agent or a script does next with it.
        self.ok("files", "pull", entries[0]["path"], "again.txt")
        with open(os.path.join(self.cwd, "again.txt")) as f:
            self.assertEqual(f.read(), body)

    def test_symlinks(self):
        folder = self.device.host_path("/sdcard/linked")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "target file.txt"), "w") as f:
            f.write("through the link")
        link = os.path.join(folder, "the link")
        if not os.path.lexists(link):
            os.symlink("target file.txt", link)
        entries = json.loads(self.ok("--json", "files", "ls", "/sdcard/linked").out)
        names = {e["name"]: e for e in entries}
        self.assertEqual(set(names), {"target file.txt", "the link"})
        self.assertTrue(names["the link"]["permissions"].startswith("l"))
        self.assertFalse(names["the link"]["is_directory"])
        self.ok("files", "pull", "/sdcard/linked/the link", "copy.txt")
        with open(os.path.join(self.cwd, "copy.txt")) as f:
            self.assertEqual(f.read(), "through the link")
        # A folder reached through a link (on a headset /sdcard is one):
        # its contents are listed, with a trailing "/" or without one, as
        # the device's ls and the agent's list tool list them (regression:
        # without one, the link alone, "no directory").
        folder_link = self.device.host_path("/sdcard/linkdir")
        if not os.path.lexists(folder_link):
            os.symlink("linked", folder_link)
        self.addCleanup(os.remove, folder_link)
        entries = json.loads(self.ok("--json", "files", "ls", "/sdcard/linkdir/").out)
        self.assertEqual(sorted(e["path"] for e in entries),
                         ["/sdcard/linkdir/target file.txt", "/sdcard/linkdir/the link"])
        self.assertEqual(self.last_commands(1), ["ls -l -- '/sdcard/linkdir/'"])
        entries = json.loads(self.ok("--json", "files", "ls", "/sdcard/linkdir").out)
        self.assertEqual(sorted((e["path"], e["permissions"][0]) for e in entries),
                         [("/sdcard/linkdir/target file.txt", "-"), ("/sdcard/linkdir/the link", "l")])
        from fault_table import call_tool
        result = call_tool(self, "list_device_files", {"path": "/sdcard/linkdir", "device_id": self.serial})
        text = "".join(c.get("text", "") for c in result.get("content", []))
        self.assertFalse(result.get("isError"), text)
        self.assertIn("/sdcard/linkdir/target file.txt", text)
        # A link to a file stays the link.
        entries = json.loads(self.ok("--json", "files", "ls", "/sdcard/linked/the link").out)
        self.assertEqual([(e["path"], e["permissions"][0]) for e in entries], [("/sdcard/linked/the link", "l")])
        # A name's own leading blanks are part of it (regression: dropped).
        with open(os.path.join(folder, "  lead.txt"), "w") as f:
            f.write("lead")
        self.addCleanup(os.remove, os.path.join(folder, "  lead.txt"))
        entries = json.loads(self.ok("--json", "files", "ls", "/sdcard/linked").out)
        self.assertIn("/sdcard/linked/  lead.txt", [e["path"] for e in entries])
        self.assertIn("  lead.txt", [e["name"] for e in entries])

    def test_pull_names_and_sizes(self):
        r = self.ok("files", "pull", "/sdcard/ops/a.txt")
        self.assertEqual(r.out, "Pulling /sdcard/ops/a.txt to ....\nDownloaded: ./a.txt (3 B)\n")
        r = self.ok("files", "pull", "/sdcard/ops/my file.txt", self.cwd)
        self.assertEqual(r.out, "Pulling /sdcard/ops/my file.txt to %s...\nDownloaded: %s (11 B)\n"
                         % (self.cwd, os.path.join(self.cwd, "my file.txt")))
        self.ok("files", "pull", "/sdcard/ops/a.txt", "out.txt")
        with open(os.path.join(self.cwd, "out.txt")) as f:
            self.assertEqual(f.read(), "abc")
        # A device folder comes over whole, under its own name.
        self.ok("files", "pull", "/sdcard/ops/sub dir", ".")
        with open(os.path.join(self.cwd, "sub dir", "inner.txt")) as f:
            self.assertEqual(f.read(), "inner")
        self.assertEqual(sorted(os.listdir(self.cwd)), ["a.txt", "my file.txt", "out.txt", "sub dir"])

    def test_failed_pull_leaves_no_partial_file(self):
        r = self.fails(1, "files", "pull", "/sdcard/ops/missing.txt", "out.txt")
        self.assertTrue(r.err.startswith("Error: Failed to pull file\n\nCaused by:\n    ADB command failed: "
                                         "Failed to pull file: "), r.err)
        # The chain ends with the device's words, not with a line of blanks.
        self.assertIn("missing.txt", r.err.splitlines()[-1])
        self.assertTrue(r.err.endswith("directory\n"), r.err)
        self.assertEqual(os.listdir(self.cwd), [])
        # A transfer cut off half-way keeps an earlier file as it was.
        with open(self.device.host_path("/sdcard/ops/big.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        self.addCleanup(os.unlink, self.device.host_path("/sdcard/ops/big.bin"))
        with open(os.path.join(self.cwd, "keep.bin"), "wb") as f:
            f.write(b"earlier content")
        self.device.fault("cutoff", bytes=1 << 20, service="sync", times=1)
        self.addCleanup(self.harness.wait_state, self.serial, "device")
        self.addCleanup(self.device.clear_faults)
        self.fails(1, "files", "pull", "/sdcard/ops/big.bin", "keep.bin", timeout=120)
        self.device.clear_faults()
        with open(os.path.join(self.cwd, "keep.bin"), "rb") as f:
            self.assertEqual(f.read(), b"earlier content")
        self.assertEqual(sorted(os.listdir(self.cwd)), ["keep.bin"])

    def test_killed_pull_leaves_nothing_behind(self):
        # A pull killed half-way (SIGKILL: no clean-up of its own can run)
        # takes its adb child with it, and the next pull into the folder
        # removes what it left; the temporaries of a live run stay.
        remote = "/sdcard/ops/slow.bin"
        data = os.urandom(4 << 20)
        with open(self.device.host_path(remote), "wb") as f:
            f.write(data)
        self.addCleanup(os.unlink, self.device.host_path(remote))
        self.addCleanup(self.device.clear_faults)
        for command in (["files", "pull"], ["adb", "pull"]):
            self.device.fault("stall", bytes=1 << 20, service="sync", times=1)
            p = subprocess.Popen([BINARY, *command, remote, "slow.bin"], env=self.env, cwd=self.cwd,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(lambda p=p: p.poll() is None and p.kill())
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not [n for n in os.listdir(self.cwd) if n.startswith(".")]:
                time.sleep(0.02)
            started = [n for n in os.listdir(self.cwd) if n.startswith(".")]
            self.assertTrue(started, "%s wrote no temporary" % command)
            time.sleep(0.3)
            children = child_pids(p.pid)
            p.kill()
            p.wait()
            for pid in children:
                self.assertTrue(wait_gone(pid, 30), "%s left its child %d running" % (command, pid))
            self.assertTrue([n for n in os.listdir(self.cwd) if n.startswith(".")], "nothing was left to clean")
            self.device.clear_faults()
            self.ok(*command, remote, "slow.bin", timeout=120)
            self.assertEqual(sorted(os.listdir(self.cwd)), ["slow.bin"])
            with open(os.path.join(self.cwd, "slow.bin"), "rb") as f:
                self.assertTrue(f.read() == data, "pulled bytes differ")
            os.unlink(os.path.join(self.cwd, "slow.bin"))

    def test_push_and_pull_50_mb_byte_exact(self):
        data = os.urandom(50 << 20)
        local = os.path.join(self.cwd, "big file.bin")
        with open(local, "wb") as f:
            f.write(data)
        self.addCleanup(lambda: os.path.exists(self.device.host_path("/sdcard/big file.bin")) and
                        os.unlink(self.device.host_path("/sdcard/big file.bin")))
        r = self.ok("files", "push", local, "/sdcard/big file.bin", timeout=180)
        self.assertEqual(r.out, "Pushing %s to /sdcard/big file.bin...\nUploaded: /sdcard/big file.bin (50.0 MB)\n"
                         % local)
        with open(self.device.host_path("/sdcard/big file.bin"), "rb") as f:
            self.assertTrue(f.read() == data, "pushed bytes differ")
        r = self.ok("files", "pull", "/sdcard/big file.bin", "back.bin", timeout=180)
        self.assertTrue(r.out.endswith("Downloaded: back.bin (50.0 MB)\n"), r.out)
        with open(os.path.join(self.cwd, "back.bin"), "rb") as f:
            self.assertTrue(f.read() == data, "pulled bytes differ")

    def test_push_into_a_folder_reports_the_file_it_wrote(self):
        local = os.path.join(self.cwd, "lf.txt")
        with open(local, "w") as f:
            f.write("lf")
        for folder in ("/sdcard/ops", "/sdcard/ops/"):
            with self.subTest(folder=folder):
                r = self.ok("files", "push", "lf.txt", folder)
                self.assertEqual(r.out, "Pushing lf.txt to %s...\nUploaded: /sdcard/ops/lf.txt (2 B)\n" % folder)
                with open(self.device.host_path("/sdcard/ops/lf.txt")) as f:
                    self.assertEqual(f.read(), "lf")
                os.unlink(self.device.host_path("/sdcard/ops/lf.txt"))

    def test_push_of_a_missing_file(self):
        r = self.fails(1, "files", "push", "missing.txt", "/sdcard/")
        self.assertEqual((r.out, r.err), ("", "Error: Local file not found: missing.txt\n"))

    def test_push_of_a_special_file_is_refused_before_starting(self):
        # adb skips a device or a FIFO with a warning and exits 0; nothing
        # reaches the headset, so the push must not say it uploaded.
        fifo = os.path.join(self.cwd, "pipe")
        os.mkfifo(fifo)
        for local in ("/dev/zero", fifo):
            with self.subTest(local):
                before = len(self.commands())
                r = self.fails(1, "files", "push", local, "/sdcard/special.bin", timeout=30)
                self.assertEqual((r.out, r.err), ("", "Error: %s is not a regular file\n" % local))
                self.assertFalse(os.path.exists(self.device.host_path("/sdcard/special.bin")))
                self.assertEqual(len(self.commands()), before)

    def test_push_of_a_folder_holding_a_special_file_is_refused_before_starting(self):
        # adb would copy the rest, skip the FIFO and exit 0.
        folder = os.path.join(self.cwd, "with pipe")
        os.makedirs(os.path.join(folder, "sub"))
        with open(os.path.join(folder, "a.txt"), "w") as f:
            f.write("a")
        os.symlink("a.txt", os.path.join(folder, "link"))
        fifo = os.path.join(folder, "sub", "pipe")
        os.mkfifo(fifo)
        before = len(self.commands())
        r = self.fails(1, "files", "push", folder, "/sdcard/with pipe", timeout=30)
        self.assertEqual((r.out, r.err), ("", "Error: %s is not a regular file\n" % fifo))
        self.assertFalse(os.path.exists(self.device.host_path("/sdcard/with pipe")))
        self.assertEqual(len(self.commands()), before)
        # Without it, the same folder goes.
        os.unlink(fifo)
        self.ok("files", "push", folder, "/sdcard/with pipe", timeout=30)
        with open(self.device.host_path("/sdcard/with pipe/a.txt")) as f:
            self.assertEqual(f.read(), "a")

    def test_rm_and_mkdir_quote_paths(self):
        os.makedirs(self.device.host_path("/sdcard/it's here"), exist_ok=True)
        with open(self.device.host_path("/sdcard/it's here/x.txt"), "w") as f:
            f.write("quote")
        r = self.ok("files", "rm", "/sdcard/it's here/x.txt")
        self.assertEqual(r.out, "Deleted: /sdcard/it's here/x.txt\n")
        self.assertEqual(self.last_commands(1), ["rm -- '/sdcard/it'\\''s here/x.txt'"])
        self.assertFalse(os.path.exists(self.device.host_path("/sdcard/it's here/x.txt")))

        r = self.ok("files", "mkdir", "/sdcard/new dir/a/b")
        self.assertEqual(r.out, "Created directory: /sdcard/new dir/a/b\n")
        self.assertEqual(self.last_commands(1), ["mkdir -p -- '/sdcard/new dir/a/b'"])
        self.ok("files", "mkdir", "-p", "/sdcard/new dir/c/d")
        self.assertTrue(os.path.isdir(self.device.host_path("/sdcard/new dir/c/d")))

        r = self.fails(1, "files", "rm", "/sdcard/new dir")
        self.assertTrue(r.err.startswith("Error: Failed to delete file\n\nCaused by:\n    ADB command failed: "
                                         "Failed to delete: "), r.err)
        self.assertEqual(self.ok("files", "rm", "-r", "/sdcard/new dir").out, "Deleted: /sdcard/new dir\n")
        self.assertEqual(self.last_commands(1), ["rm -rf -- '/sdcard/new dir'"])
        self.assertFalse(os.path.exists(self.device.host_path("/sdcard/new dir")))

        hostile = "/sdcard/x; touch /sdcard/pwned"
        self.ok("files", "mkdir", hostile)
        self.assertFalse(os.path.exists(self.device.host_path("/sdcard/pwned")))
        self.assertTrue(glob.glob(self.device.host_path("/sdcard/x;*")))
        self.ok("files", "rm", "-r", hostile)


class FilesCliBackend(CliBackend, FilesTests, DeviceCase):
    pass


class FilesProtocolBackend(ProtocolBackend, FilesTests, DeviceCase):
    pass


class RawShellTests:
    """A headset whose daemon has no shell protocol: no exit status travels
    with a command, yet a failed step is a failure (regression: "Deleted",
    "Created directory", success to the agent, exit 0)."""
    FIXTURES = (fixture("features", "files.json"), fixture("features", "raw_shell.json"))

    def test_failed_steps_fail(self):
        from fault_table import call_tool
        with open(self.device.host_path("/sdcard/Download/a.txt"), "w") as f:
            f.write("a file")
        r = self.fails(1, "files", "rm", "/sdcard/nope.txt")
        self.assertNotIn("Deleted", r.out)
        self.assertIn("No such file or directory", r.err)
        r = self.fails(1, "files", "mkdir", "/sdcard/Download/a.txt")
        self.assertNotIn("Created directory", r.out)
        self.assertIn("File exists", r.err)
        result = call_tool(self, "delete_device_file", {"path": "/sdcard/nope.txt", "device_id": self.serial})
        self.assertTrue(result.get("isError"), result)
        # The steps that work still do, their output without the mark.
        self.assertEqual(self.ok("files", "rm", "/sdcard/Download/a.txt").out, "Deleted: /sdcard/Download/a.txt\n")
        self.assertEqual(self.ok("files", "mkdir", "/sdcard/fresh").out, "Created directory: /sdcard/fresh\n")
        self.assertEqual(self.ok("shell", "echo", "hello").out, "hello\n")
        self.assertEqual(self.fails(3, "shell", "exit 3").out, "")


class RawShellCliBackend(CliBackend, RawShellTests, DeviceCase):
    pass


class RawShellProtocolBackend(ProtocolBackend, RawShellTests, DeviceCase):
    pass


class FilesUsageAndNoDevice(NoDeviceCase):
    def test_usage_errors_exit_2(self):
        for args in (["files"], ["files", "pull"], ["files", "push", "a"], ["files", "rm"], ["files", "cp"]):
            with self.subTest(args):
                self.assertEqual(self.qlix(*args).returncode, 2)

    def test_every_subcommand_fails_without_a_device(self):
        local = os.path.join(self.tmp, "a.txt")
        with open(local, "w") as f:
            f.write("a")
        # The shell steps speak through the chosen backend (the bridge's
        # words), the copies through the adb program (adb's).
        bridge, adb = "No devices connected", "no devices/emulators found"
        for args, context, needle in ((["files", "ls"], "Failed to list files", bridge),
                                      (["files", "pull", "/sdcard/a.txt", local + ".out"], "Failed to pull file", adb),
                                      (["files", "push", local, "/sdcard/"], "Failed to push file", adb),
                                      (["files", "rm", "/sdcard/a"], "Failed to delete file", bridge),
                                      (["files", "mkdir", "/sdcard/a"], "Failed to create directory", bridge)):
            with self.subTest(args):
                r = self.fails_without_device(args, needle)
                self.assertTrue(r.stderr.startswith("Error: %s\n" % context), r.stderr)
        self.assertFalse(os.path.exists(local + ".out"))


if __name__ == "__main__":
    unittest.main()
