"""A root-only test run without root is reported by CTest as skipped, with
its reason; with CI=true the same run fails instead."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

TESTING = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NEEDS_ROOT = "import hosts; hosts.require_root('the sample test'); print('ran as root')"


def as_ordinary_user(args):
    if os.geteuid() == 0:
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"] + args
    return args


class PolicyTest(unittest.TestCase):
    def run_ctest(self, ci):
        with tempfile.TemporaryDirectory() as d:
            os.chmod(d, 0o777)
            # The ordinary user may not see into the checkout (a clone under
            # /root, say): give it its own copy of the test-host library.
            shutil.copy(os.path.join(TESTING, "hosts.py"), d)
            os.chmod(os.path.join(d, "hosts.py"), 0o644)
            with open(os.path.join(d, "CTestTestfile.cmake"), "w") as f:
                f.write(f'add_test(sample "{sys.executable}" -c "{NEEDS_ROOT}")\n'
                        f'set_tests_properties(sample PROPERTIES SKIP_RETURN_CODE 77 '
                        f'ENVIRONMENT "PYTHONPATH={d}")\n')
            env = {k: v for k, v in os.environ.items() if k != "CI"}
            if ci:
                env["CI"] = "true"
            return subprocess.run(as_ordinary_user([shutil.which("ctest"), "--output-on-failure", "-V"]),
                                  cwd=d, env=env, capture_output=True, text=True, timeout=60)

    def test_skipped_with_reason(self):
        r = self.run_ctest(ci=False)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("***Skipped", r.stdout)
        self.assertIn("SKIPPED: the sample test: needs root (raw sockets / network namespaces)", r.stdout)

    def test_ci_turns_skip_into_failure(self):
        r = self.run_ctest(ci=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("***Failed", r.stdout)
        self.assertIn("CI=true does not allow skipping", r.stdout)
        self.assertIn("sample (Failed)", r.stdout)


if __name__ == "__main__":
    unittest.main()
