"""When the user id cannot be set back to the real user's, or capabilities
are still held after they were dropped, nothing else happens: not even the
command line is looked at."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1))
SHIM = os.path.abspath(sys.argv.pop(1))
CAPSET_IGNORED = os.path.abspath(sys.argv.pop(1))
NOBODY = 65534


class SetuidFailureTest(unittest.TestCase):
    def test_run_ends_before_the_command_line(self):
        env = dict(os.environ, LD_PRELOAD=SHIM)
        for args in (["-V"], ["-t", "8"], ["-m", "1", "::1"], []):
            with self.subTest(args=args):
                r = subprocess.run([PROGRAM] + args, env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", "hopscan6: setuid: Resource temporarily unavailable\n"))

    @unittest.skipUnless(os.geteuid() == 0, "needs root to hand an ordinary user a capability")
    def test_capabilities_still_held_after_the_drop(self):
        # An ordinary user holding cap_net_raw as an ambient capability:
        # no file capability, so the preloaded capset is used, and it
        # leaves the capability in place.
        user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                "--inh-caps=+net_raw", "--ambient-caps=+net_raw", "--"]
        # The user runs copies in a folder of its own: the build folder may
        # lie where the user cannot enter (a checkout in root's home, 0700).
        with tempfile.TemporaryDirectory(prefix="hopscan6-") as folder:
            os.chmod(folder, 0o755)
            program = shutil.copy(PROGRAM, folder)
            capset_ignored = shutil.copy(CAPSET_IGNORED, folder)
            for preload, status, out, err in (
                    (capset_ignored, 1, "", "hopscan6: capabilities are still held after dropping them\n"),
                    (None, 0, "hopscan6 utility, netpulse-ss021109\n", "")):
                with self.subTest(preload=preload):
                    # Preloaded into the program alone, not into setpriv.
                    preloading = ["env", f"LD_PRELOAD={preload}"] if preload else []
                    r = subprocess.run(user + preloading + [program, "-V"], capture_output=True, text=True,
                                       timeout=30)
                    self.assertEqual((r.returncode, r.stdout, r.stderr), (status, out, err))

    def test_without_the_shim_the_same_command_lines_are_read(self):
        r = subprocess.run([PROGRAM, "-V"], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, "hopscan6 utility, netpulse-ss021109\n"))


if __name__ == "__main__":
    unittest.main()
