#!/usr/bin/env python3
"""Start-to-exit wall time of the POSIX launcher for an empty application, against the
stock interpreter running the same bootstrap text, and against the interpreter running
the empty application directly.

    python3 bench/launcher_startup.py [--rounds N]

Environment (optional): ZOLVANE_POSIX_LAUNCHER (default dist/posix/zolvane) and
ZOLVANE_PYTHON38_PREFIX (default `pyenv prefix 3.8.18`).

The three commands run in turn within each round, in a rotating order, so that drift of
the machine's load hits all of them alike; the figures are medians over the rounds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A name the bootstrap must read; it marks the bootstrap text inside the launcher binary.
ANCHOR = b"os.environ['ZOLVANE_SCRIPT']"


def python38_prefix():
    prefix = os.environ.get('ZOLVANE_PYTHON38_PREFIX')
    if not prefix:
        try:
            prefix = subprocess.run(['pyenv', 'prefix', '3.8.18'], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, universal_newlines=True).stdout.strip()
        except OSError:
            prefix = ''
    return prefix or os.path.expanduser('~/.pyenv/versions/3.8.18')


def bootstrap_text(launcher):
    """The bootstrap exactly as the launcher passes it: its zero-terminated constant, read
    from the binary being measured, so the stock run cannot drift from it."""
    with open(launcher, 'rb') as f:
        image = f.read()
    at = image.find(ANCHOR)
    if at < 0 or image.find(ANCHOR, at + 1) >= 0:
        sys.exit('cannot locate one bootstrap text in %s' % launcher)
    start = image.rfind(b'\0', 0, at) + 1
    end = image.index(b'\0', at)
    text = image[start:end].decode('ascii')
    if not text.startswith('import '):
        sys.exit('the text found in %s does not look like the bootstrap:\n%s' % (launcher, text[:200]))
    compile(text, '<bootstrap>', 'exec')
    return text


def timed(argv, env, cwd):
    begin = time.perf_counter()
    status = subprocess.call(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    elapsed = time.perf_counter() - begin
    if status != 0:
        sys.exit('%s ended with status %d' % (argv[0], status))
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--rounds', type=int, default=300)
    options = parser.parse_args()

    launcher = os.environ.get('ZOLVANE_POSIX_LAUNCHER') or os.path.join(REPO, 'dist', 'posix', 'zolvane')
    prefix = python38_prefix()
    python = os.path.join(prefix, 'bin', 'python3.8')
    library = os.path.join(prefix, 'lib', 'libpython3.so')
    for path in (launcher, python, library):
        if not os.path.exists(path):
            sys.exit('missing: %s' % path)
    bootstrap = bootstrap_text(launcher)

    root = os.path.realpath(tempfile.mkdtemp(prefix='zolvane-bench-'))
    try:
        home = os.path.join(root, 'app')
        os.makedirs(os.path.join(home, 'runtime'))
        os.symlink(library, os.path.join(home, 'runtime', 'python3.dll'))
        own = os.path.join(home, 'app')
        shutil.copy2(launcher, own)
        script = os.path.join(home, 'app.py')
        open(script, 'w').close()

        base = {k: v for k, v in os.environ.items() if not k.startswith('ZOLVANE')}
        # What the launcher publishes before Py_Main, set by hand for the stock runs.
        stock = dict(base, ZOLVANE=own, ZOLVANE_HOME=home,
                     ZOLVANE_RUNTIME=os.path.join(home, 'runtime'), ZOLVANE_SCRIPT=script)
        commands = [
            ('launcher', [own], base),
            ('python3.8 -I -s -S -c <bootstrap>', [python, '-I', '-s', '-S', '-c', bootstrap], stock),
            ('python3.8 -I app.py', [python, '-I', script], stock),
        ]
        for _ in range(5):
            for _, argv, env in commands:
                timed(argv, env, root)
        times = [[] for _ in commands]
        for round_index in range(options.rounds):
            for k in range(len(commands)):
                which = (round_index + k) % len(commands)
                _, argv, env = commands[which]
                times[which].append(timed(argv, env, root))
    finally:
        shutil.rmtree(root, ignore_errors=True)

    medians = [statistics.median(t) for t in times]
    print('launcher: %s' % launcher)
    print('python:   %s' % python)
    print('rounds:   %d, each command once per round in rotating order' % options.rounds)
    for (label, _, _), t, m in zip(commands, times, medians):
        q = statistics.quantiles(t, n=4) if hasattr(statistics, 'quantiles') else (min(t), m, max(t))
        print('  %-36s median %7.2f ms  (quartiles %.2f .. %.2f ms)' % (label, m * 1e3, q[0] * 1e3, q[-1] * 1e3))
    print('launcher / stock bootstrap: %.3f  (%+.2f ms)' % (medians[0] / medians[1], (medians[0] - medians[1]) * 1e3))
    print('launcher / python3.8 -I app.py: %.3f  (%+.2f ms)' % (medians[0] / medians[2], (medians[0] - medians[2]) * 1e3))


if __name__ == '__main__':
    main()
