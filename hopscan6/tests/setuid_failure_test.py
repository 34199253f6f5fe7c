"""When the user id cannot be set back to the real user's, nothing else
happens: not even the command line is looked at."""
import os
import subprocess
import sys
import unittest

PROGRAM = os.path.abspath(sys.argv.pop(1))
SHIM = os.path.abspath(sys.argv.pop(1))


class SetuidFailureTest(unittest.TestCase):
    def test_run_ends_before_the_command_line(self):
        env = dict(os.environ, LD_PRELOAD=SHIM)
        for args in (["-V"], ["-t", "8"], ["-m", "1", "::1"], []):
            with self.subTest(args=args):
                r = subprocess.run([PROGRAM] + args, env=env, capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (1, "", "hopscan6: setuid: Resource temporarily unavailable\n"))

    def test_without_the_shim_the_same_command_lines_are_read(self):
        r = subprocess.run([PROGRAM, "-V"], capture_output=True, text=True, timeout=30)
        self.assertEqual((r.returncode, r.stdout), (0, "hopscan6 utility, netpulse-ss021109\n"))


if __name__ == "__main__":
    unittest.main()
