"""The launcher's bootstrap program, launcher/bootstrap.py, as tests use it."""
import os

PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launcher", "bootstrap.py")


def functions() -> dict:
    """The bootstrap's functions without its work, which runs only as __main__."""
    namespace = {"__name__": "bootstrap"}
    with open(PATH) as f:
        exec(compile(f.read(), PATH, "exec"), namespace)
    return namespace
