#!/usr/bin/env python3
"""What the caller sets at configure time holds, and a mistyped name is refused.

    configure_knobs_test.py SOURCE

  - -DONLY= with a name that is no deliverable stops at configure time and
    names the five;
  - the C++ standard is C++20 unless the caller chose another
    (-DCMAKE_CXX_STANDARD=23 gives -std=c++23); one older than C++20 is
    refused at configure time;
  - where the compiler has it, the tools are compiled with -fcf-protection,
    and ringnic's freestanding module turns it off after that;
  - a compiler found unable to make ringnic's i386 module is asked again at
    the next configure (once g++-multilib is installed, the module is made).
Configure steps only, each in a folder of the test's own.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1))
DELIVERABLES = ["skewprobe", "disklessd", "hopscan6", "postwire", "ringnic"]


def configure(build, *options):
    r = subprocess.run(["cmake", "-S", SOURCE, "-B", build, "-DBUILD_TESTING=OFF",
                        "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"] + list(options),
                       capture_output=True, text=True, timeout=120)
    # (CMake wraps its messages: compare them with the spaces made one.)
    r.output = " ".join((r.stdout + r.stderr).split())
    return r


# A g++ that cannot compile for -m32 while the file MISSING exists, as g++
# without g++-multilib: removing the file installs it.
WITHOUT_MULTILIB = """#!/bin/sh
if [ -e {missing} ]; then
    for arg; do
        if [ "$arg" = -m32 ]; then
            echo "fatal error: bits/c++config.h: No such file or directory" >&2
            exit 1
        fi
    done
fi
exec {compiler} "$@"
"""


def commands(build):
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        return json.load(f)


class KnobsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="nt-knobs.")
        self.addCleanup(self.tmp.cleanup)

    def folder(self, name):
        return os.path.join(self.tmp.name, name)

    def test_unknown_deliverable_is_refused_naming_the_five(self):
        for only in ("skewprob", "skewprobe;hopscan"):
            with self.subTest(only=only):
                r = configure(self.folder("only"), f"-DONLY={only}")
                self.assertNotEqual(r.returncode, 0, r.output)
                self.assertIn("ONLY: no deliverable '", r.output)
                self.assertIn(", ".join(DELIVERABLES), r.output)

    def test_standard_is_the_callers(self):
        for options, flag in (([], "-std=c++20"), (["-DCMAKE_CXX_STANDARD=23"], "-std=c++23")):
            with self.subTest(options=options):
                build = self.folder("std" + "".join(options))
                r = configure(build, "-DONLY=skewprobe", *options)
                self.assertEqual(r.returncode, 0, r.output)
                cpp = [c["command"] for c in commands(build) if c["file"].endswith(".cpp")]
                self.assertTrue(cpp)
                self.assertTrue(all(flag in c.split() for c in cpp), cpp[0])

    def test_standard_older_than_the_code_is_refused(self):
        for standard in ("17", "98"):
            with self.subTest(standard=standard):
                r = configure(self.folder("std" + standard), "-DONLY=skewprobe", f"-DCMAKE_CXX_STANDARD={standard}")
                self.assertNotEqual(r.returncode, 0, r.output)
                self.assertIn(f"CMAKE_CXX_STANDARD: the tools are C++20; C++{standard} is older", r.output)

    def test_control_flow_protection_where_the_compiler_has_it(self):
        has = subprocess.run(["c++", "-fcf-protection", "-x", "c++", "-c", "-o", os.devnull, "-"],
                             input="int x;\n", capture_output=True, text=True).returncode == 0
        if not has:
            self.skipTest("this compiler has no -fcf-protection for its target")
        build = self.folder("cf")
        r = configure(build, "-DONLY=skewprobe;ringnic", "-DRINGNIC_MODULE=ON")
        self.assertEqual(r.returncode, 0, r.output)
        modules = 0
        for c in commands(build):
            words = c["command"].split()
            module = "ringnic_module_objs.dir" in c["command"]
            with self.subTest(file=os.path.relpath(c["file"], SOURCE), module=module):
                self.assertIn("-fcf-protection", words)
                if module:
                    modules += 1
                    # The module's own setting comes last, so it wins.
                    self.assertGreater(words.index("-fcf-protection=none"), words.index("-fcf-protection"))
        self.assertGreater(modules, 0, "no compile command of the module was seen")

    def test_module_check_that_failed_is_made_again(self):
        probe = "#include <cstddef>\nstatic_assert(sizeof(void*) == 4);\n"
        if subprocess.run(["g++", "-m32", "-x", "c++", "-c", "-o", os.devnull, "-"], input=probe,
                          capture_output=True, text=True).returncode != 0:
            self.skipTest("this machine's g++ makes no i386 objects (g++-multilib)")
        missing = self.folder("multilib-missing")
        open(missing, "w").close()
        compiler = self.folder("g++")
        with open(compiler, "w", encoding="utf-8") as f:
            f.write(WITHOUT_MULTILIB.format(missing=missing, compiler=shutil.which("g++")))
        os.chmod(compiler, 0o755)
        build = self.folder("module")
        r = configure(build, "-DONLY=ringnic", f"-DCMAKE_CXX_COMPILER={compiler}")
        self.assertEqual(r.returncode, 0, r.output)
        self.assertIn("the module object is not built", r.output)
        os.remove(missing)
        r = configure(build, "-DRINGNIC_MODULE=ON")
        self.assertEqual(r.returncode, 0, r.output)
        self.assertNotIn("the module object is not built", r.output)


if __name__ == "__main__":
    unittest.main()
