// The Python program that the interpreter runs first, as its "-c" command. It publishes
// the launcher's findings, binds the output streams, extends the module search path and
// runs the application script as __main__. Each platform file instantiates it with its
// console device, the flags to open that device and the body of the message-box function
// (which sees `msg` and `info`); all three must be ASCII Python source.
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
  "    fp = os.fdopen(fd, 'w')\n"                                                   \
  "    sys.stdout = fp\n"                                                           \
  "    sys.stderr = fp\n"                                                           \
  "    attached = True\n"                                                           \
  "except Exception:\n"                                                             \
  "    fp = open(os.devnull, 'w')\n"                                                \
  "    sys.stdout = fp\n"                                                           \
  "    sys.stderr = fp\n"                                                           \
  "    attached = False\n"                                                          \
  "for n in ('.', 'lib', 'site-packages'):\n"                                       \
  "    test = os.path.abspath(os.path.join(ZOLVANE_HOME, n))\n"                     \
  "    if os.path.exists(test):\n"                                                  \
  "        site.addsitedir(test)\n"                                                 \
  "sys.argv = [ZOLVANE_SCRIPT] + sys.argv[1:]\n"                                    \
  "text = open(ZOLVANE_SCRIPT, 'rb').read()\n"                                      \
  "environ = {'__file__': ZOLVANE_SCRIPT, '__name__': '__main__'}\n"                \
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
