"""How make check reports a group of tests: scripts/run-tests' one line and
scripts/test-summary's skip reasons."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "scripts")
SKIP = 'add_test({name} sh -c "echo \'SKIPPED: {name}: needs root (mounts)\' >&2; exit 77")\n' \
       'set_tests_properties({name} PROPERTIES SKIP_RETURN_CODE 77)\n'
# What GoogleTest prints for GTEST_SKIP inside a SCOPED_TRACE.
GTEST_SKIPPED = """[ RUN      ] Sockets.Both
/src/setup_test.cpp:43: Skipped
needs root for a raw ICMPv6 socket
Google Test trace:
/src/setup_test.cpp:31: neither
[  SKIPPED ] Sockets.Both (0 ms)
"""


class RunTestsLine(unittest.TestCase):
    def group_line(self, tests):
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "CTestTestfile.cmake"), "w") as f:
                f.write(tests)
            r = subprocess.run([os.path.join(SCRIPTS, "run-tests"), d, "g"], capture_output=True, text=True,
                               timeout=60)
            return r.stdout.split(" (log: ")[0]

    def test_lines(self):
        cases = [(SKIP.format(name="a.one"), "g: skipped (its one test; the summary says why)"),
                 (SKIP.format(name="a.one") + SKIP.format(name="a.two"),
                  "g: skipped (all 2 tests; the summary says why)"),
                 (SKIP.format(name="a.one") + "add_test(a.two true)\n",
                  "g: 100% tests passed, 0 tests failed out of 2, 1 skipped"),
                 ("add_test(a.two true)\n", "g: 100% tests passed, 0 tests failed out of 1")]
        for tests, line in cases:
            with self.subTest(line=line):
                self.assertEqual(self.group_line(tests), line)


class GroupToSummary(unittest.TestCase):
    def test_what_a_passing_test_left_out_reaches_the_summary_after_a_long_output(self):
        # The cross proof's skip lines come last, after several kilobytes.
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "long.sh"), "w") as f:
                f.write("i=0\nwhile [ $i -lt 200 ]; do echo \"ok:     s390x: step $i\"; i=$((i + 1)); done\n"
                        "echo 'skipped: s390x: 7 tests matching ^h\\.W\\.: no SO_TIMESTAMPNS in qemu'\n")
            with open(os.path.join(d, "CTestTestfile.cmake"), "w") as f:
                f.write(f"add_test(packaging.cross sh {d}/long.sh)\n")
            r = subprocess.run([os.path.join(SCRIPTS, "run-tests"), d, "package"], capture_output=True, text=True,
                               timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            r = subprocess.run([sys.executable, os.path.join(SCRIPTS, "test-summary"), d], capture_output=True,
                               text=True, timeout=60)
            self.assertIn("Left out by tests that passed (1):\n  packaging.cross (", r.stdout)
            self.assertIn("): s390x: 7 tests matching ^h\\.W\\.: no SO_TIMESTAMPNS in qemu\n", r.stdout)


class SummaryReasons(unittest.TestCase):
    def test_gtest_reason_without_trace(self):
        with tempfile.TemporaryDirectory() as d:
            junit = os.path.join(d, "junit-unit.xml")
            with open(junit, "w") as f:
                f.write('<testsuite><testcase name="hopscan6.Sockets.Both" status="run">'
                        f'<system-out><![CDATA[{GTEST_SKIPPED}]]></system-out></testcase></testsuite>\n')
            r = subprocess.run([sys.executable, os.path.join(SCRIPTS, "test-summary"), junit],
                               capture_output=True, text=True, timeout=60)
            self.assertIn("hopscan6.Sockets.Both", r.stdout)
            self.assertRegex(r.stdout, r"hopscan6\.Sockets\.Both \([^)]*\): needs root for a raw ICMPv6 socket\n")

    def test_what_a_passing_test_left_out_is_listed_with_its_reason(self):
        out = "ok:     s390x: built\nskipped: s390x: 7 tests matching ^h\\.W\\.: no SO_TIMESTAMPNS in qemu\n"
        with tempfile.TemporaryDirectory() as d:
            junit = os.path.join(d, "junit-package.xml")
            with open(junit, "w") as f:
                f.write('<testsuite><testcase name="packaging.cross" status="run">'
                        f'<system-out><![CDATA[{out}]]></system-out></testcase></testsuite>\n')
            r = subprocess.run([sys.executable, os.path.join(SCRIPTS, "test-summary"), junit],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertRegex(r.stdout, r"Left out by tests that passed \(1\):\n"
                                       r"  packaging\.cross \([^)]*\): s390x: 7 tests matching \^h\\\.W\\\.: "
                                       r"no SO_TIMESTAMPNS in qemu\n")
            self.assertIn("1 passed, 0 failed, 0 skipped", r.stdout)


if __name__ == "__main__":
    unittest.main()
