"""The module object as the 2.4 loader sees it: a 32-bit i386 relocatable
whose module information, export table and undefined symbols are exactly
what a board driver and the kernel expect."""
import os
import subprocess
import sys
import tempfile
import unittest

MODULE = sys.argv.pop(1) if len(sys.argv) > 1 else "ringnic.o"

EXPORTS = {"ei_open", "ei_close", "ei_interrupt", "ei_tx_timeout",
           "ethdev_init", "NS8390_init", "alloc_ei_netdev"}

# The kernel interface the core calls, and nothing else.
KERNEL = {"printk", "jiffies", "kmalloc", "alloc_netdev", "ether_setup",
          "disable_irq_nosync", "enable_irq", "alloc_skb", "dev_kfree_skb",
          "eth_type_trans", "netif_rx", "netif_start_queue", "netif_stop_queue",
          "netif_wake_queue", "netif_running", "crc32_le", "bitreverse",
          "__const_udelay"}


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def section_strings(name):
    # objcopy writes a file of its own and removes it when it fails: give it
    # one in a folder of ours, never a device path.
    with tempfile.TemporaryDirectory(prefix="ringnic-modobj-") as tmp:
        out = os.path.join(tmp, "section.bin")
        subprocess.run(["objcopy", "-O", "binary", "--only-section=" + name, MODULE, out],
                       check=True, capture_output=True)
        with open(out, "rb") as f:
            data = f.read()
    return [s.decode() for s in data.split(b"\0") if s]


def symbols():
    out = {}
    for line in run("nm", MODULE).splitlines():
        parts = line.split()
        kind, name = parts[-2], parts[-1]
        out.setdefault(kind, set()).add(name)
    return out


class ModuleObject(unittest.TestCase):
    def test_is_i386_relocatable(self):
        header = run("readelf", "-h", MODULE)
        self.assertRegex(header, r"Class:\s+ELF32")
        self.assertRegex(header, r"Type:\s+REL ")
        self.assertRegex(header, r"Machine:\s+Intel 80386")

    def test_module_information(self):
        self.assertEqual(sorted(section_strings(".modinfo")),
                         ["kernel_version=2.4.26", "license=GPL"])

    def test_export_table_names_the_seven(self):
        self.assertEqual(set(section_strings(".kstrtab")), EXPORTS)
        # Each table entry's address is relocated against the exported function.
        relocs = run("readelf", "-rW", MODULE)
        table = relocs.split("'.rel__ksymtab'")[1].split("Relocation section")[0]
        targets = {line.split()[4] for line in table.splitlines()
                   if "R_386_32" in line and len(line.split()) >= 5}
        self.assertTrue(EXPORTS <= targets, targets)

    def test_undefined_symbols_are_the_kernel_interface(self):
        self.assertEqual(symbols().get("U", set()), KERNEL)

    def test_globals_are_exports_and_hooks_only(self):
        syms = symbols()
        defined_global = set().union(*(syms.get(k, set()) for k in "TDBR"))
        self.assertEqual(defined_global, EXPORTS | {"init_module", "cleanup_module"})

    def test_port_io_is_the_x86_instructions(self):
        code = run("objdump", "-d", MODULE)
        self.assertRegex(code, r"\bout\s+%al,\(%dx\)")
        self.assertRegex(code, r"\bin\s+\(%dx\),%al")
        self.assertRegex(code, r"\bout\s+%al,\$0x80", "pausing accesses write port 0x80")
        # interrupts are saved and disabled in place, not through a call
        self.assertRegex(code, r"\bcli\b")
        self.assertRegex(code, r"\bpopf")

    def test_freestanding(self):
        sections = run("readelf", "-SW", MODULE)
        for name in (".init_array", ".ctors", ".eh_frame", ".gcc_except_table"):
            self.assertNotIn(name, sections)
        # No global variables: nothing in .data or .bss.
        for line in sections.splitlines():
            fields = line.replace("[ ", "[").split()
            if len(fields) > 5 and fields[1] in (".data", ".bss"):
                self.assertEqual(int(fields[5], 16), 0, line)
        self.assertNotIn("_Z", " ".join(symbols().get("U", set())))


if __name__ == "__main__":
    if not os.path.isfile(MODULE):
        print(f"FAIL: {MODULE} is not built: build the target ringnic_module first")
        sys.exit(1)
    unittest.main(verbosity=2)
