"""Writing and reading test files, and snapshots of whole trees to compare."""
import json
import os
from typing import Dict, Optional, Union


def write(path: str, data: Union[str, bytes]) -> str:
    """Writes text (UTF-8, newlines as given) or bytes, making the folders it needs; returns
    the path."""
    folder = os.path.dirname(path)
    if folder:
        os.makedirs(folder, exist_ok=True)
    if isinstance(data, bytes):
        with open(path, "wb") as f:
            f.write(data)
    else:
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(data)
    return path


def read(path: str) -> bytes:
    with open(path, "rb") as f:
        return f.read()


def read_text(path: str) -> str:
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def read_json(path: str):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def files(root: str) -> Dict[str, Optional[bytes]]:
    """relative path -> bytes of every file under `root` ('/' separators); folders -> None."""
    found = {}
    for folder, folders, names in os.walk(root):
        relative = os.path.relpath(folder, root).replace(os.sep, "/")
        for name in folders:
            found[(name if relative == "." else relative + "/" + name) + "/"] = None
        for name in names:
            found[name if relative == "." else relative + "/" + name] = read(
                os.path.join(folder, name)
            )
    return found


def text_files(root: str) -> Dict[str, str]:
    """{relative path (os separators): text} of every file under `root`, folders left out."""
    return {
        name.replace("/", os.sep): data.decode("utf-8")
        for name, data in files(root).items()
        if data is not None
    }


def differences(a: str, b: str) -> list:
    """The relative names under which two trees differ (missing on one side, or other bytes)."""
    left, right = files(a), files(b)
    return sorted(
        name for name in set(left) | set(right) if left.get(name, False) != right.get(name, False)
    )
