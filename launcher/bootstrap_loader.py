# The end of the launcher's -c command, which the build puts after the bootstrap's text,
# ZOLVANE_BOOTSTRAP (launcher/bootstrap.py, from line 1 on), and the name of that text,
# ZOLVANE_BOOTSTRAP_ID (its SHA-256, 16 hex digits). It runs the bootstrap from the bytecode
# that zolvane-pack compiled from the text for the runtime's version, found by the text's
# name, which saves a start the compile of it (about 1 ms); else it compiles the text.
# Either way the code runs in this module, the interpreter's __main__, as the command
# itself would. This code is compiled at every start: it is kept to the fewest lines.
import sys, os
try:
    # One read: a file cut short fails to load and the text is compiled. The magic number
    # is the running version's; the code's checks are the import system's own.
    descriptor = os.open(os.path.join(os.environ['ZOLVANE_HOME'], '__pycache__', '_zolvane_bootstrap.%s.%s.pyc' % (
        ZOLVANE_BOOTSTRAP_ID, sys.implementation.cache_tag)), os.O_RDONLY | getattr(os, 'O_BINARY', 0))  # noqa: F821
    try:
        code = os.read(descriptor, 1 << 16)
    finally:
        os.close(descriptor)
    external = sys.modules['_frozen_importlib_external']
    if code[:4] != external.MAGIC_NUMBER:
        raise ImportError
    code = external._compile_bytecode(memoryview(code)[16:], '<string>')
except Exception:  # none, or not one: the text is compiled
    code = compile(ZOLVANE_BOOTSTRAP, '<string>', 'exec')  # noqa: F821
# A traceback shows one frame of the bootstrap, as when it was the command itself: this
# one, in the place of the exec and the bootstrap's own.
try:
    exec(code)
except BaseException as error:
    frame = error.__traceback__.tb_next
    raise error.with_traceback(frame and frame.tb_next)
