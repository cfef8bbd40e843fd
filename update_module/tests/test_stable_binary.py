"""The stable build's files, read as the loader reads them: they need nothing but the stable ABI
of CPython 3.8 (what 3.8's python3.dll exports, which every later version keeps) and the
system, and they export the module's init function alone."""
import os
import shutil
import subprocess
import unittest
from typing import Dict, List, Set

from testing import prerequisites

MODULE = os.environ["DELVARINE_MODULE"]
WINDOWS_MODULE = os.environ.get("DELVARINE_WINDOWS_MODULE", "")
WINDOWS_PYTHON = os.environ.get("ZOLVANE_WINDOWS_PYTHON38", "")
OBJDUMP = shutil.which("x86_64-w64-mingw32-objdump")
NM = shutil.which("nm")
SYSTEM_DLLS = {"KERNEL32.dll", "msvcrt.dll"}


def objdump(path: str) -> List[str]:
    return subprocess.run(
        [OBJDUMP, "-p", path], stdout=subprocess.PIPE, universal_newlines=True, check=True
    ).stdout.splitlines()


def pe_exports(path: str) -> Set[str]:
    """The names of a PE file's export table."""
    lines = objdump(path)
    names = set()
    if "[Ordinal/Name Pointer] Table" in [line.strip() for line in lines]:
        start = [line.strip() for line in lines].index("[Ordinal/Name Pointer] Table") + 1
        for line in lines[start:]:
            if not line.strip():
                break
            names.add(line.split("]", 1)[1].strip())
    return names


def pe_imports(path: str) -> Dict[str, Set[str]]:
    """DLL name -> the names a PE file imports from it."""
    imports, current = {}, None
    for line in objdump(path):
        if line.strip().startswith("DLL Name:"):
            current = imports.setdefault(line.split(":", 1)[1].strip(), set())
        elif current is not None and not line.strip():
            current = None
        elif current is not None and not line.strip().startswith("vma:"):
            current.add(line.split()[-1])
    return imports


def elf_symbols(path: str, which: str) -> Set[str]:
    """The dynamic symbols an ELF file defines or needs (`which`: defined, undefined)."""
    out = subprocess.run(
        [NM, "-D", "--%s-only" % which, path],
        stdout=subprocess.PIPE,
        universal_newlines=True,
        check=True,
    ).stdout
    return {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}


@prerequisites.needs("MinGW-w64's objdump (Debian package binutils-mingw-w64-x86-64)", OBJDUMP)
@prerequisites.needs("a CPython 3.8 for Windows (ZOLVANE_WINDOWS_PYTHON38)", WINDOWS_PYTHON)
class StableBinaryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stable_abi = pe_exports(os.path.join(WINDOWS_PYTHON, "python3.dll"))

    @prerequisites.needs("nm (Debian package binutils)", NM)
    def test_posix_module_needs_only_the_stable_abi(self):
        needed = {
            name for name in elf_symbols(MODULE, "undefined") if name.startswith(("Py", "_Py"))
        }
        self.assertIn(
            "PyModuleDef_Init", needed
        )  # the list is read: it holds what the module calls
        self.assertEqual(sorted(needed - self.stable_abi), [])
        self.assertEqual(elf_symbols(MODULE, "defined"), {"PyInit_delvarine"})

    @prerequisites.needs(
        "the stable .pyd of the Windows build (DELVARINE_WINDOWS_MODULE)", WINDOWS_MODULE
    )
    def test_windows_module_imports_only_python3_and_the_system(self):
        imports = pe_imports(WINDOWS_MODULE)
        self.assertEqual(set(imports), SYSTEM_DLLS | {"python3.dll"})
        self.assertIn("PyModuleDef_Init", imports["python3.dll"])
        self.assertEqual(sorted(imports["python3.dll"] - self.stable_abi), [])
        self.assertEqual(pe_exports(WINDOWS_MODULE), {"PyInit_delvarine"})


if __name__ == "__main__":
    unittest.main()
