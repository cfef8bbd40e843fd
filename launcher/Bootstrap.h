// The Python program that the interpreter runs first, as its "-c" command. It publishes
// the launcher's findings, binds the output streams, extends the module search path and
// runs the application script in a fresh __main__ module, so that what the script defines
// pickles by name. When the arguments are those with which multiprocessing starts one of
// its helper processes, it runs that code instead, as "python -c" would: the application
// then is only imported by the helper, as __mp_main__, and never restarted.
// Each platform file instantiates it with its console device, the flags to open that
// device and the body of the message-box function (which sees `msg` and `info`); all
// three must be ASCII Python source.
#pragma once

#define ZOLVANE_BOOTSTRAP(CONSOLE_DEVICE, OPEN_FLAGS, MESSAGE_BOX_BODY)              \
  "import sys, os, site\n"                                                          \
  "ZOLVANE = os.environ['ZOLVANE']\n"                                               \
  "ZOLVANE_HOME = os.environ['ZOLVANE_HOME']\n"                                     \
  "ZOLVANE_RUNTIME = os.environ['ZOLVANE_RUNTIME']\n"                               \
  "ZOLVANE_SCRIPT = os.environ['ZOLVANE_SCRIPT']\n"                                 \
  "sys.path_origin = list(sys.path)\n"                                              \
  "sys.ZOLVANE = ZOLVANE\n"                                                         \
  "sys.ZOLVANE_HOME = ZOLVANE_HOME\n"                                               \
  "sys.ZOLVANE_SCRIPT = ZOLVANE_SCRIPT\n"                                           \
  "def MessageBox(msg, info='Message'):\n"                                          \
  MESSAGE_BOX_BODY                                                                  \
  "    return 0\n"                                                                  \
  "os.MessageBox = MessageBox\n"                                                    \
  "try:\n"                                                                          \
  "    fd = os.open('" CONSOLE_DEVICE "', " OPEN_FLAGS ")\n"                        \
  /* Any text prints: what a stream cannot encode is written as backslash escapes. */ \
  "    fp = os.fdopen(fd, 'w', errors='backslashreplace')\n"                        \
  "    sys.stdout = fp\n"                                                           \
  "    sys.stderr = fp\n"                                                           \
  "    attached = True\n"                                                           \
  "except Exception:\n"                                                             \
  "    fp = open(os.devnull, 'w', errors='backslashreplace')\n"                     \
  "    sys.stdout = fp\n"                                                           \
  "    sys.stderr = fp\n"                                                           \
  "    attached = False\n"                                                          \
  "for n in ('.', 'lib', 'site-packages'):\n"                                       \
  "    test = os.path.abspath(os.path.join(ZOLVANE_HOME, n))\n"                     \
  "    if os.path.exists(test):\n"                                                  \
  "        site.addsitedir(test)\n"                                                 \
  /* The flags that subprocess._args_from_interpreter_flags writes, in its order, then  \
     -c and the code of the spawn, forkserver or resource tracker entry; spawn alone      \
     adds --multiprocessing-fork. The result is the index of the code, or 0. */         \
  "def MultiprocessingCode(argv):\n"                                                \
  "    if not [n for n in argv if n.startswith('from multiprocessing.')]:\n"        \
  "        return 0\n"                                                              \
  "    import re\n"                                                                 \
  "    flags = (r'(-O+\\x00)?(-d+\\x00)?(-B\\x00)?(-S\\x00)?(-v+\\x00)?(-b+\\x00)?(-q\\x00)?'\n" \
  "             r'(-I\\x00|(-E\\x00)?(-s\\x00)?)(-W[^\\x00]+\\x00)*(-X\\x00dev\\x00)?')\n" \
  "    for n in ('faulthandler', 'tracemalloc', 'importtime', 'showalloccount', 'showrefcount', 'utf8'):\n" \
  "        flags += r'(-X\\x00' + n + r'(=[^\\x00]*)?\\x00)?'\n"                      \
  "    entry = (r'-c\\x00(from multiprocessing\\.spawn import spawn_main; spawn_main\\([^\\x00]*\\x00--multiprocessing-fork'\n" \
  "             r'|from multiprocessing\\.forkserver import main; main\\([^\\x00]*'\n" \
  "             r'|from multiprocessing\\.resource_tracker import main;main\\([^\\x00]*)\\x00')\n" \
  "    if re.fullmatch(flags + entry, '\\x00'.join(argv[1:]) + '\\x00') is None:\n"  \
  "        return 0\n"                                                              \
  "    return argv.index('-c', 1) + 1\n"                                            \
  "def NewMain():\n"                                                                \
  "    main = type(sys)('__main__')\n"                                              \
  "    main.__builtins__ = __builtins__\n"                                          \
  "    sys.modules['__main__'] = main\n"                                            \
  "    return main.__dict__\n"                                                      \
  "n = MultiprocessingCode(sys.argv)\n"                                             \
  "if n:\n"                                                                         \
  /* Its errors go to the streams, as under python: no box per helper process. */   \
  "    code = compile(sys.argv[n], '<string>', 'exec')\n"                           \
  "    sys.argv = ['-c'] + sys.argv[n + 1:]\n"                                      \
  "    exec(code, NewMain())\n"                                                     \
  "    sys.exit()\n"                                                                \
  "sys.argv = [ZOLVANE_SCRIPT] + sys.argv[1:]\n"                                    \
  "text = open(ZOLVANE_SCRIPT, 'rb').read()\n"                                      \
  "environ = NewMain()\n"                                                           \
  "environ.update({'__file__': ZOLVANE_SCRIPT, '__name__': '__main__'})\n"          \
  "environ['__package__'] = None\n"                                                 \
  "try:\n"                                                                          \
  "    code = compile(text, ZOLVANE_SCRIPT, 'exec')\n"                              \
  "    exec(code, environ)\n"                                                       \
  "except Exception:\n"                                                             \
  "    if attached:\n"                                                              \
  "        raise\n"                                                                 \
  "    import traceback, io\n"                                                      \
  "    sio = io.StringIO()\n"                                                       \
  "    traceback.print_exc(file=sio)\n"                                             \
  "    os.MessageBox(sio.getvalue(), 'Error')\n"                                    \
  /* The box alone would end the run with status 0: report the failure. */         \
  "    sys.exit(1)\n"
