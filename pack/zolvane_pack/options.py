"""What a build is given (`Options`), apart from the build itself, so that the command line
reads its defaults without importing what a build needs."""
from dataclasses import dataclass, field
from typing import List, Optional, Union

from zolvane_stage import windows_names

from .errors import PackError
from .version import Version


@dataclass
class Options:
    """What a build is given: the command line's options by their destinations, and the one
    place of their defaults. Made, the name is checked and the version parsed."""

    name: str
    runtime: str
    out: str
    script: Optional[str] = None
    entry: Optional[str] = None
    sources: List[str] = field(default_factory=list)
    packages: List[str] = field(default_factory=list)
    allow_foreign: List[str] = field(default_factory=list)  # native files shipped unchecked
    icon: Optional[str] = None
    version: Union[Version, str] = Version.parse("1.0.0")  # text is parsed as Options are made
    company: str = ""
    description: str = ""
    static: bool = False
    msi: bool = False
    launcher: Optional[str] = None
    module: Optional[str] = None
    python: Optional[str] = None
    python_option: str = "--python"  # as the user named it, for messages: --python or --python38
    stdlib: str = "zip"  # the runtime's standard library as pythonXY.zip, or "folder": Lib/
    # Installed by pip for the runtime's platform, with the packages' .whl files.
    requirements: List[str] = field(default_factory=list)
    find_links: List[str] = field(default_factory=list)
    no_index: bool = False
    index_url: Optional[str] = None
    # Authenticode: a PEM certificate and key, or a PKCS#12 file whose password is in the
    # environment variable sign_password_env names; an RFC 3161 server's URL.
    sign_cert: Optional[str] = None
    sign_key: Optional[str] = None
    sign_pkcs12: Optional[str] = None
    sign_password_env: Optional[str] = None
    timestamp: Optional[str] = None
    console: bool = False  # ship the console launcher, for a command-line program
    tkinter: bool = False  # ship tkinter with Tcl/Tk (tcltk.py); a --tkinter-from implies it
    tkinter_from: Optional[str] = None  # a CPython for Windows installation's DLLs/ and tcl/
    no_tkinter: bool = False  # ship an application whose sources import tkinter without it
    publisher: str = ""  # the MSI's publisher (Add/Remove Programs); default: the company
    url: str = ""  # the MSI's help link in Add/Remove Programs
    # The feed the built application updates from (feed_build.py): its URL, the keys it
    # trusts, a pinned CA, how often it checks on its own ("1d", "never"), plain http.
    feed: Optional[str] = None
    keys: Optional[str] = None
    feed_ca: Optional[str] = None
    check_every: Optional[str] = None  # 1d for --entry, never for --script
    allow_http: bool = False
    channel: Optional[str] = None  # stable
    # A release that needs a new install: the background check installs its MSI on Windows
    # ("auto", the default for --entry) or reports it ("never"); /passive shows progress.
    install_updates: Optional[str] = None
    install_progress: bool = False

    def __post_init__(self) -> None:
        check_name(self.name)
        self.version = Version.of(self.version)
        if self.tkinter_from is not None:
            self.tkinter = True
        if self.tkinter and self.no_tkinter:
            raise PackError("--no-tkinter and --tkinter (or --tkinter-from) contradict each other")


def check_name(name: str) -> None:
    bad = sorted(set(name) & windows_names.FORBIDDEN)
    if bad:
        shown = " ".join(repr(c)[1:-1] for c in bad)
        raise PackError("name %r has characters Windows forbids in file names: %s" % (name, shown))
    if not name or name != name.rstrip(". "):
        raise PackError(
            "name %r: Windows file names cannot be empty or end in a dot or a space" % name
        )
    if windows_names.device(name):
        raise PackError("name %r is a device name Windows reserves" % name)
