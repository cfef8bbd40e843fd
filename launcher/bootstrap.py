import sys, os
# The program that the interpreter runs first, as its -c command. It publishes the
# launcher's findings, binds the output streams, extends the module search path and runs
# the application script in a fresh __main__ module, so that what the script defines
# pickles by name. When the arguments are those with which multiprocessing starts one of
# its helper processes, it runs that code instead, as python -c would: the application
# then is only imported by the helper, as __mp_main__, and never restarted.
#
# The build embeds this file in the launcher, its lines of comments left empty, as the text
# that launcher/bootstrap_loader.py runs: it must stay ASCII and hold no three single quotes
# in a row (the build refuses both), keep the line above first, and hold no double quote,
# so that it can also be passed whole on a Windows command line. Its work runs under the
# __name__ test at the end, so that tests can import the file for its functions. Every
# import costs a start some 3 ms under Wine (a read of the runtime's zip each): site is
# imported only by a site folder that holds a .pth file, the rest where they are used.


def MessageBox(msg, info='Message'):
    if os.name == 'nt':
        import ctypes
        ctypes.windll.user32.MessageBoxW(None, str(msg), str(info), 0)
    else:
        os.write(2, ('[' + str(info) + '] ' + str(msg) + '\n').encode('utf-8', 'surrogateescape'))
    return 0


# What tracebacks show as the lines of code named '<string>'. Since 3.13 the interpreter
# keeps there the lines of its -c command, this program; under python they are a helper's
# own code, and for an application run as a script there are none.
def StringSource(code):
    linecache = sys.modules.get('linecache')
    if linecache is None or '<string>' not in linecache.cache:
        return
    if code is None:
        del linecache.cache['<string>']
    else:
        linecache.cache['<string>'] = (len(code), None, [n + '\n' for n in code.splitlines()], '<string>')


# The encoding that open() gives a text file when it is given none. Before 3.10 open()
# imports a module for it (_bootlocale, a read at every start), whose answer this is.
def LocaleEncoding():
    if sys.version_info >= (3, 10):
        return None
    if sys.flags.utf8_mode:
        return 'UTF-8'
    import _locale
    if os.name == 'nt':
        return _locale._getdefaultlocale()[1]
    return _locale.nl_langinfo(_locale.CODESET) or None


# The application and its children have ZOLVANE, the launcher's path, in the environment:
# a start of that same launcher that inherited it (parent), with -c or -m first, runs as
# python -c CODE or python -m MODULE would (the launcher is sys.executable). A start from
# anywhere else gives the application its arguments, -c or not. The result is the option,
# or None.
def PythonOption(argv, parent, launcher):
    if len(argv) < 2 or argv[1] not in ('-c', '-m') or not parent:
        return None
    if os.path.normcase(parent) != os.path.normcase(launcher):
        return None
    return argv[1]


# site.makepath: the path as site.addsitedir adds it, and the spelling it compares.
def SitePath(path):
    try:
        path = os.path.abspath(path)
    except OSError:
        pass
    return path, os.path.normcase(path)


# What site.addsitedir(folder) does to sys.path, with less work: a folder with no .pth file
# needs only its entry, added unless an existing entry of sys.path already names it, which
# saves what addsitedir spends on every entry of sys.path. A folder that holds one goes to
# site itself, which reads .pth files by the running version's own rules, through
# SiteFiles. Under Wine a stat of a folder costs about twice its listing, so the listing
# comes first and the folder is stat-ed only when it cannot be listed. The folder then gets
# its finder (KeepFinder), with the listing when `mtime`, the folder's time before it, is
# known. The result is the listing, or None.
def AddSiteFolder(folder, mtime=None):
    try:
        with os.scandir(folder) as listing:
            entries = list(listing)
    except OSError:
        if os.path.exists(folder):
            AddSitePath(*SitePath(folder))
        return None
    path, case = SitePath(folder)
    LISTED.add(path)
    if any(n.name.endswith('.pth') for n in entries):
        SiteFiles(folder, entries).add()
    else:
        AddSitePath(path, case)
    KeepFinder(path, entries, mtime)
    return entries


# The site folders that AddSiteFolder listed: they exist, as far as this start can tell.
LISTED = set()


# `path` at the end of sys.path, unless an entry that exists is spelt `case` (SitePath).
def AddSitePath(path, case):
    for item in sys.path:
        try:
            if SitePath(item)[1] == case and os.path.exists(item):
                return
        except TypeError:
            continue
    sys.path.append(path)


# The import system's finder for a folder of sys.path that this start listed, made as its
# first import there would make it, without the calls that this start already made: that
# import stats the folder twice (as a zip, then as a folder) and lists it, each call costing
# a start under Wine some 0.5 to 4 ms. With the folder's time (`mtime`, taken before the
# listing) the finder is filled from `entries` by its own code; it lists the folder anew
# once the folder's time is another, as one it made itself would. Without, it lists the
# folder at its first use.
def KeepFinder(path, entries, mtime):
    if path in sys.path_importer_cache or path not in sys.path:
        return
    external = sys.modules['_frozen_importlib_external']
    finder = external.FileFinder(path, *external._get_supported_file_loaders())
    if mtime is not None:
        real = external._os
        external._os = Facade(real, listdir=lambda folder: [n.name for n in entries])
        try:
            finder._fill_cache()
        finally:
            external._os = real
        finder._path_mtime = mtime
    sys.path_importer_cache[path] = finder


# The times of the folders listed in `entries` (that are no links), by name.
def FolderTimes(entries):
    times = {}
    for n in entries or ():
        try:
            if n.is_dir(follow_symlinks=False):
                times[n.name] = n.stat(follow_symlinks=False).st_mtime
        except OSError:
            pass
    return times


# Before 3.10 the zip importer lacks exec_module: code that runs a zipped module's loader
# itself failed where python's folder of modules serves it. It gets 3.10's two methods.
def ZipLoaderMethods():
    import zipimport
    if hasattr(zipimport.zipimporter, 'exec_module'):
        return

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        exec(self.get_code(module.__name__), module.__dict__)

    zipimport.zipimporter.create_module = create_module
    zipimport.zipimporter.exec_module = exec_module


# A file's bytes, with the fewest calls: a file object asks for the file's kind, size and
# place before it reads, which under Wine costs more than the read. An error names the file,
# as open() has it say (a folder opens on POSIX, and fails in the read).
def ReadBytes(path):
    fd = os.open(path, os.O_RDONLY | getattr(os, 'O_BINARY', 0))
    try:
        chunks = [os.read(fd, 1 << 16)]
        while chunks[-1]:
            chunks.append(os.read(fd, 1 << 16))
        return b''.join(chunks)
    except OSError as error:
        error.filename = path
        raise
    finally:
        os.close(fd)


# The application script's code from the bytecode the build wrote beside it, where the
# import system keeps a module's: the first compile() of a process costs some 1.3 ms (it
# makes the interpreter's syntax-tree types), more than this read. Taken only as an import
# takes such bytecode, by the import system's own checks: the running version's, with a
# checked hash that is the hash of the script's bytes; else None.
def ScriptCode(path, text):
    import _imp
    external = sys.modules['_frozen_importlib_external']
    try:
        cached = external.cache_from_source(path)
        data = ReadBytes(cached)
        details = {'name': '__main__', 'path': cached}
        if external._classify_pyc(data, '__main__', details) != 0b11:
            return None
        digest = _imp.source_hash(external._RAW_MAGIC_NUMBER, text)
        external._validate_hash_pyc(data, digest, '__main__', details)
        return external._compile_bytecode(memoryview(data)[16:], '__main__', cached, path)
    except Exception:  # none, or not one: the script is compiled
        return None


# The flags that subprocess._args_from_interpreter_flags writes, in its order, then -c and
# the code of the spawn, forkserver or resource tracker entry; spawn alone adds
# --multiprocessing-fork. Only the forms of the running version pass: a helper is always
# started by the same launcher and runtime. The result is the index of the code, or 0.
def MultiprocessingCode(argv):
    import re
    minor = sys.version_info[1]
    # The -X options passed on, in order; a later version is taken to pass those of 3.13.
    xoptions = {
        8: 'faulthandler tracemalloc importtime showalloccount showrefcount utf8',
        9: 'faulthandler tracemalloc importtime showrefcount utf8 oldparser',
        10: 'faulthandler tracemalloc importtime showrefcount utf8',
        11: 'faulthandler tracemalloc importtime frozen_modules showrefcount utf8',
        12: 'faulthandler tracemalloc importtime frozen_modules showrefcount utf8',
        13: 'faulthandler tracemalloc importtime frozen_modules showrefcount utf8 gil',
    }[min(max(minor, 8), 13)]
    # -P (safe path) exists since 3.11; -I implies it and then it is not written.
    safe_path = r'(-P\x00)?' if minor >= 11 else ''
    flags = (r'(-O+\x00)?(-d+\x00)?(-B\x00)?(-S\x00)?(-v+\x00)?(-b+\x00)?(-q\x00)?'
             r'(-I\x00|(-E\x00)?(-s\x00)?' + safe_path + r')(-W[^\x00]+\x00)*(-X\x00dev\x00)?')
    for n in xoptions.split():
        flags += r'(-X\x00' + n + r'(=[^\x00]*)?\x00)?'
    entry = (r'-c\x00(from multiprocessing\.spawn import spawn_main; spawn_main\([^\x00]*\x00--multiprocessing-fork'
             r'|from multiprocessing\.forkserver import main; main\([^\x00]*'
             r'|from multiprocessing\.resource_tracker import main;main\([^\x00]*)\x00')
    if re.fullmatch(flags + entry, '\x00'.join(argv[1:]) + '\x00') is None:
        return 0
    return argv.index('-c', 1) + 1


# A stream that the parent made a pipe or a file, which such a start writes to, as
# python does; else it writes where the application does.
def Redirected(stream):
    import stat
    try:
        mode = os.fstat(stream.fileno()).st_mode
    except Exception:
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISREG(mode)


# The error that ended the script, where no console shows it: its traceback in a box, and
# status 1, which the box alone would not give.
def ShowError():
    import traceback, io
    sio = io.StringIO()
    traceback.print_exc(file=sio)
    os.MessageBox(sio.getvalue(), 'Error')
    sys.exit(1)


# The record of a folder's .pth files that zolvane-pack writes beside them: marshal data,
# (1, [(name, size, st_mtime_ns, bytes), ...]).
PTH_RECORD = '__pth_files__'


# What site.addsitedir asks of the file system while it adds one folder, answered where
# the answer is already known and the same: the names from the listing made here; a .pth
# file's bytes from the record when the listing gives the file the recorded size and time
# (the test by which the interpreter trusts a cached module); its lstat from the listing;
# and, for an entry of the folder that the listing shows and that is no link, that it
# exists. Everything else, a file of another size or time or one the record lacks among
# them, is asked of the file system as before. Under Wine each open costs about 1.5 ms
# and each stat about 0.5, against 4 ms for a listing of 500 names.
class SiteFiles:
    def __init__(self, folder, entries):
        self.folder = SitePath(folder)[0]
        # An entry's path is the folder's joined with its name, as site joins them.
        self.entries = {n.path if folder == self.folder else os.path.join(self.folder, n.name): n for n in entries}
        self.contents = {}
        record = self.entries.get(os.path.join(self.folder, PTH_RECORD))
        try:
            with open(record.path, 'rb') as f:
                version, files = __import__('marshal').loads(f.read())
            for name, size, mtime, data in files if version == 1 else ():
                entry = self.entries.get(os.path.join(self.folder, name))
                found = entry and not entry.is_symlink() and entry.stat()
                if found and found.st_size == size == len(data) and found.st_mtime_ns == mtime:
                    self.contents[entry.path] = data
        except Exception:  # none, or not one: every file is read
            self.contents = {}

    # site.addsitedir(folder), with site's module-level os and io standing in for the real
    # ones while it runs: each hands on what it does not answer.
    def add(self):
        import site
        real_os, real_io = site.os, site.io
        site.os = Facade(real_os, listdir=self.listdir, lstat=self.lstat)
        site.os.path = Facade(real_os.path, exists=self.exists)
        site.io = Facade(real_io, open_code=self.open_code, TextIOWrapper=self.text)
        try:
            site.addsitedir(self.folder)
        finally:
            site.os, site.io = real_os, real_io

    def listdir(self, path=None):
        if path == self.folder:
            return [n.name for n in self.entries.values()]
        return os.listdir(*([] if path is None else [path]))

    def lstat(self, path, **options):
        if path in self.entries and not options:
            return self.entries[path].stat(follow_symlinks=False)
        return os.lstat(path, **options)

    # An entry that the listing shows exists, unless it is a link or, on Windows, another
    # reparse point (a junction), which exists only where its target does; so does a site
    # folder listed before and a zip that the interpreter imports from (site asks of each
    # entry of sys.path).
    def exists(self, path):
        entry = self.entries.get(path)
        if entry is None:
            zipped = getattr(sys.modules.get('zipimport'), 'zipimporter', ())
            return path in LISTED or isinstance(sys.path_importer_cache.get(path), zipped) or os.path.exists(path)
        if entry.is_symlink():
            return os.path.exists(path)
        return os.name != 'nt' or not entry.stat(follow_symlinks=False).st_file_attributes & 0x400 or os.path.exists(path)

    # A .pth file's text as site reads it, in the encoding open() gives a file given none,
    # without the module that open() imports for it before 3.10 (LocaleEncoding).
    def text(self, buffer, encoding=None, *rest, **options):
        return __import__('io').TextIOWrapper(buffer, encoding or LocaleEncoding(), *rest, **options)

    def open_code(self, path):
        if path in self.contents:
            return __import__('io').BytesIO(self.contents[path])
        return __import__('io').open_code(path)


# A module whose attributes are those of `module`, but for the ones given.
class Facade:
    def __init__(self, module, **own):
        self.__dict__.update(own)
        self.module = module

    def __getattr__(self, name):
        return getattr(self.module, name)


def NewMain():
    main = type(sys)('__main__')
    main.__builtins__ = __builtins__
    sys.modules['__main__'] = main
    return main.__dict__


if __name__ == '__main__':
    ZOLVANE = os.environ['ZOLVANE']
    ZOLVANE_HOME = os.environ['ZOLVANE_HOME']
    ZOLVANE_RUNTIME = os.environ['ZOLVANE_RUNTIME']
    ZOLVANE_SCRIPT = os.environ['ZOLVANE_SCRIPT']
    # ZOLVANE as this process inherited it, which the launcher passes on to here alone.
    parent = os.environ.pop('ZOLVANE_PARENT', '')
    sys.path_origin = list(sys.path)
    sys.ZOLVANE = ZOLVANE
    sys.ZOLVANE_HOME = ZOLVANE_HOME
    sys.ZOLVANE_SCRIPT = ZOLVANE_SCRIPT
    # Since 3.10 sys.orig_argv lists the interpreter's own arguments, this program among
    # them; as under python, it is the command line that started the process.
    if hasattr(sys, 'orig_argv'):
        sys.orig_argv = sys.orig_argv[:1] + sys.argv[1:]
    os.MessageBox = MessageBox
    ZipLoaderMethods()
    # The launcher's console: attached (bind the streams to it), inherited (the console
    # launcher's: the interpreter's streams stay), or none (the null device).
    console = os.environ.pop('ZOLVANE_CONSOLE', '')
    attached = console == 'inherited'
    if console == 'attached':
        try:
            if os.name == 'nt':
                fd = os.open('CONOUT$', os.O_RDWR | os.O_BINARY)
            else:
                fd = os.open('/dev/tty', os.O_RDWR)
            # Any text prints: what a stream cannot encode is written as backslash escapes.
            fp = os.fdopen(fd, 'w', errors='backslashreplace')
            sys.stdout = fp
            sys.stderr = fp
            attached = True
        except Exception:
            pass
    if not attached:
        fp = open(os.devnull, 'w', errors='backslashreplace', encoding=LocaleEncoding())
        sys.stdout = fp
        sys.stderr = fp
    # One listing a folder, which also serves the import system; the home folder's gives the
    # times of the other two.
    times = {}
    for n in ('.', 'lib', 'site-packages'):
        entries = AddSiteFolder(os.path.abspath(os.path.join(ZOLVANE_HOME, n)), times.get(n))
        if n == '.':
            times = FolderTimes(entries)
    # A helper of multiprocessing names its module in its code: most starts need no match.
    helper = [n for n in sys.argv if n.startswith('from multiprocessing.')]
    option = PythonOption(sys.argv, parent, ZOLVANE)
    n = MultiprocessingCode(sys.argv) if helper else 0
    if n:
        # Its errors go to the streams, as under python: no box per helper process. The code
        # runs here, not in a function of this file, which would add a frame to every
        # traceback it prints; the -c start below does the same for that reason.
        StringSource(sys.argv[n])
        code = compile(sys.argv[n], '<string>', 'exec')
        sys.argv = ['-c'] + sys.argv[n + 1:]
        exec(code, NewMain())
        sys.exit()
    if option:
        # Its errors go to the streams, as under python: no box.
        if Redirected(sys.__stdout__):
            sys.stdout = sys.__stdout__
        if Redirected(sys.__stderr__):
            sys.stderr = sys.__stderr__
        if len(sys.argv) < 3:
            sys.stderr.write('Argument expected for the ' + option + ' option\n')
            sys.exit(2)
        if option == '-c':
            StringSource(sys.argv[2])
            code = compile(sys.argv[2], '<string>', 'exec')
            sys.argv = ['-c'] + sys.argv[3:]
            exec(code, NewMain())
        else:
            import runpy
            module = sys.argv[2]
            # runpy puts the module's file name first, as python -m does.
            sys.argv = ['-m'] + sys.argv[3:]
            NewMain()
            runpy._run_module_as_main(module)
        sys.exit()
    StringSource(None)
    sys.argv = [ZOLVANE_SCRIPT] + sys.argv[1:]
    # The one read of the script, which its bytecode must have been compiled from.
    text = ReadBytes(ZOLVANE_SCRIPT)
    environ = NewMain()
    environ.update({'__file__': ZOLVANE_SCRIPT, '__name__': '__main__'})
    environ['__package__'] = None
    try:
        code = ScriptCode(ZOLVANE_SCRIPT, text) or compile(text, ZOLVANE_SCRIPT, 'exec')
        exec(code, environ)
    except Exception:
        if attached:
            raise
        ShowError()
