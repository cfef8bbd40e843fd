"""Where the benchmarks find pyenv's CPython 3.8 when CTest has not said."""
import os
import subprocess


def python38_prefix() -> str:
    """ZOLVANE_PYTHON38_PREFIX, else `pyenv prefix 3.8.18`, else pyenv's usual folder."""
    prefix = os.environ.get("ZOLVANE_PYTHON38_PREFIX")
    if not prefix:
        try:
            prefix = subprocess.run(
                ["pyenv", "prefix", "3.8.18"],
                stdout=subprocess.PIPE,
                stderr=subprocess.DEVNULL,
                universal_newlines=True,
            ).stdout.strip()
        except OSError:
            prefix = ""
    return prefix or os.path.expanduser("~/.pyenv/versions/3.8.18")


def python38() -> str:
    """DELVARINE_PYTHON38, else the interpreter of python38_prefix()."""
    return os.environ.get("DELVARINE_PYTHON38") or os.path.join(
        python38_prefix(), "bin", "python3.8"
    )
