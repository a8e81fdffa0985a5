#!/usr/bin/env python3
"""scripts/install-deps.sh skips its dpkg-query only while nothing it
depends on changed: the package lists and dpkg's status file.

    install_deps_test.py SCRIPTS_DIR

The script runs from a copy of the scripts folder, with dpkg-query, apt-get
and sudo replaced by stand-ins that log their calls, and DPKG_ADMINDIR
pointing at a status file of the test's own.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

FAKE_DPKG_QUERY = """#!/bin/sh
echo dpkg-query >> "$FAKE_LOG"
shift 2  # -W -f=...
for p in "$@"; do
  if ! grep -qx "$p" "$FAKE_MISSING" 2>/dev/null; then
    echo "$p install ok installed"
  fi
done
"""
FAKE_APT_GET = """#!/bin/sh
echo "apt-get $*" >> "$FAKE_LOG"
"""
FAKE_SUDO = """#!/bin/sh
exec "$@"
"""


def write_exe(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class Fixture:
    def __init__(self, scripts_dir, work):
        self.root = os.path.join(work, "tree")
        shutil.copytree(scripts_dir, os.path.join(self.root, "scripts"))
        self.base = os.path.join(self.root, "scripts", "deps", "base.txt")
        fake = os.path.join(work, "bin")
        os.mkdir(fake)
        write_exe(os.path.join(fake, "dpkg-query"), FAKE_DPKG_QUERY)
        write_exe(os.path.join(fake, "apt-get"), FAKE_APT_GET)
        write_exe(os.path.join(fake, "sudo"), FAKE_SUDO)
        admin = os.path.join(work, "dpkg")
        os.mkdir(admin)
        self.status = os.path.join(admin, "status")
        open(self.status, "w").close()
        self.log = os.path.join(work, "calls.log")
        self.missing = os.path.join(work, "missing.txt")
        self.env = dict(os.environ, PATH=fake + os.pathsep + os.environ.get("PATH", ""), DPKG_ADMINDIR=admin,
                        FAKE_LOG=self.log, FAKE_MISSING=self.missing)
        self.stamp = os.path.join(self.root, "build", "veldrun-deps-checked.txt")
        # The status file predates everything the test writes.
        self.set_status_mtime(1_000_000_000)

    def set_status_mtime(self, t):
        os.utime(self.status, (t, t))

    def status_changed_after_check(self):
        """dpkg's status file written after the last check (both in the past)."""
        os.utime(self.stamp, (1_000_000_100, 1_000_000_100))
        self.set_status_mtime(1_000_000_200)

    def run(self):
        """The calls the script made (dpkg-query, apt-get ...) and its status."""
        if os.path.exists(self.log):
            os.remove(self.log)
        r = subprocess.run([os.path.join(self.root, "scripts", "install-deps.sh")], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=60)
        calls = []
        if os.path.exists(self.log):
            with open(self.log) as f:
                calls = [line.split()[0] for line in f]
        return calls, r.returncode, r.stdout


def main():
    scripts_dir = sys.argv[1]
    failures = []

    def check(what, got, want):
        if got != want:
            failures.append("%s: got %r, want %r" % (what, got, want))

    with tempfile.TemporaryDirectory(prefix="veldrun.deps.") as work:
        fx = Fixture(scripts_dir, work)
        calls, rc, out = fx.run()
        check("first run queries dpkg", (calls, rc), (["dpkg-query"], 0))
        check("first run leaves a stamp", os.path.exists(fx.stamp), True)

        calls, rc, out = fx.run()
        check("nothing changed: no query", (calls, rc), ([], 0))

        # An install or removal rewrites dpkg's status file.
        fx.status_changed_after_check()
        calls, rc, out = fx.run()
        check("status file changed: query again", (calls, rc), (["dpkg-query"], 0))
        calls, rc, out = fx.run()
        check("checked after the change: no query", (calls, rc), ([], 0))

        # A package added to a list is checked even though dpkg did not change.
        with open(fx.base, "a") as f:
            f.write("veldrun-new-dependency\n")
        calls, rc, out = fx.run()
        check("list changed: query again", (calls, rc), (["dpkg-query"], 0))

        # A package removed behind the script's back: installed again, and the
        # stamp does not claim a complete set afterwards.
        with open(fx.missing, "w") as f:
            f.write("veldrun-new-dependency\n")
        fx.status_changed_after_check()
        calls, rc, out = fx.run()
        check("missing package: installed", (calls, rc), (["dpkg-query", "apt-get", "apt-get"], 0))
        check("missing package named", "veldrun-new-dependency" in out, True)
        os.remove(fx.missing)
        calls, rc, out = fx.run()
        check("after an install: query again", (calls, rc), (["dpkg-query"], 0))

    for f in failures:
        print("FAIL " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
