"""The launcher's bootstrap program, launcher/bootstrap.py, as tests use it."""
import importlib.util
import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launcher", "bootstrap.py")

# The -X options that every CPython from 3.8 on passes on to the helpers multiprocessing
# starts, in the order it writes them: a parent started with them tells its helpers' lines.
HELPER_X_OPTIONS = [
    "-X",
    "dev",
    "-X",
    "faulthandler",
    "-X",
    "tracemalloc=5",
    "-X",
    "importtime",
    "-X",
    "showrefcount",
    "-X",
    "utf8",
]


def functions() -> dict:
    """The bootstrap's functions without its work, which runs only as __main__."""
    namespace = {"__name__": "bootstrap"}
    with open(PATH) as f:
        exec(compile(f.read(), PATH, "exec"), namespace)
    return namespace


def embedded(path: str = PATH) -> bytes:
    """The text of `path` as the build embeds it in the launcher (embed_bootstrap.code_lines)."""
    spec = importlib.util.spec_from_file_location(
        "embed_bootstrap", os.path.join(os.path.dirname(PATH), "embed_bootstrap.py")
    )
    embed = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(embed)
    with open(path, "rb") as f:
        return embed.code_lines(f.read())
