"""Application folders on the real CPython 3.8 for Windows: the launcher under the
application's name, `runtime/` (the one runtime folder the build laid out, linked), the
script beside the launcher and, where asked, the update module in `lib/`."""
import json
import os
import shutil
from typing import Optional

from testing.files import read
from testing.wine import Wine, win

LAUNCHER = os.environ["ZOLVANE_WINDOWS_LAUNCHER"]
CONSOLE_LAUNCHER = os.environ.get("ZOLVANE_WINDOWS_CONSOLE_LAUNCHER") or os.path.join(
    os.path.dirname(LAUNCHER), "zolvane-console.exe"
)
RUNTIME = os.environ["ZOLVANE_WINDOWS_RUNTIME"]
MODULE = os.environ["ZOLVANE_WINDOWS_MODULE"]


class RealApp:
    def __init__(
        self,
        folder: str,
        script: str,
        name: str = "app",
        module: bool = False,
        launcher: str = LAUNCHER,
    ):
        self.folder = folder
        os.makedirs(folder)
        self.exe = os.path.join(folder, name + ".exe")
        shutil.copy(launcher, self.exe)
        os.symlink(RUNTIME, os.path.join(folder, "runtime"))
        self.script = os.path.join(folder, name + ".py")
        with open(self.script, "w", encoding="utf-8") as f:
            f.write(script)
        if module:
            os.makedirs(os.path.join(folder, "lib"))
            shutil.copy(MODULE, os.path.join(folder, "lib"))

    def run(self, wine: Wine, arguments: str = "", start: str = None, env: dict = None):
        """Starts the application from the desktop; returns (exit code, boxes)."""
        return wine.run_desktop(self.exe, '"%s"%s' % (win(self.exe), arguments), start, env)

    def own_runtime(self, pth: str, stdlib: bytes = None) -> None:
        """Gives the application a runtime folder of its own: the shared runtime's DLLs and
        extension modules, the ._pth text given and, when given, those bytes as python38.zip."""
        runtime = os.path.join(self.folder, "runtime")
        os.remove(runtime)
        os.makedirs(runtime)
        for name in os.listdir(RUNTIME):
            if name not in ("Lib", "python38._pth"):
                os.symlink(os.path.join(RUNTIME, name), os.path.join(runtime, name))
        with open(os.path.join(runtime, "python38._pth"), "w") as f:
            f.write(pth)
        if stdlib is not None:
            with open(os.path.join(runtime, "python38.zip"), "wb") as f:
                f.write(stdlib)


def installed_tree(app: RealApp) -> dict:
    """site-packages path ('/' separators) -> bytes, without the interpreter's caches."""
    root = os.path.join(app.folder, "site-packages")
    found = {}
    for folder, folders, names in os.walk(root):
        folders[:] = [name for name in folders if name != "__pycache__"]
        for name in names:
            path = os.path.join(folder, name)
            found[os.path.relpath(path, root).replace(os.sep, "/")] = read(path)
    return found


def record(app: RealApp) -> dict:
    """The application's version record."""
    return json.loads(read(os.path.join(app.folder, "__version__")).decode("utf-8"))


def failure_record(app: RealApp) -> Optional[str]:
    path = os.path.join(app.folder, "update", "last-failure.txt")
    return read(path).decode("utf-8") if os.path.exists(path) else None
