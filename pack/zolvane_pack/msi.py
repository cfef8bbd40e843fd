"""The MSI package of an application folder, made with wixl: a per-user install into
LocalAppData\\NAME with a Start-menu shortcut. Its upgrade code depends on the name alone,
so that a newer version's MajorUpgrade replaces an older install. Add/Remove Programs shows
the application's icon (its NAME.exe's), its publisher, a help link where one is given, and
the folder it was installed in.

wixl writes a random package code and the current time into the summary information:
it runs under a frozen clock (faketime -f: a clock that only starts at a fixed time would
move on while it runs) and the package code is set afterwards (msibuild), from the name, the
version and the folder's content, so that the same inputs give the same bytes."""
import hashlib
import os
import shutil
import subprocess
import time
import uuid
import xml.etree.ElementTree as ET
from typing import Union

from .archive import reference_time, tree
from .errors import PackError
from .version import Version
from zolvane_stage.names import FAILURE, INSTANCES, LOCK, SITE_PACKAGES, TRUST, UPDATE, VERSION_FILE

NAMESPACE = uuid.uuid5(uuid.NAMESPACE_URL, "zolvane-pack")  # the namespace of every GUID made here
WIX = "http://schemas.microsoft.com/wix/2006/wi"
TEMPLATE = "Intel;1033"  # what wixl writes for its default architecture

# What the application folder gains at run time, which no install put there and so no
# uninstall would remove. The lock files beside __version__ have known names and go by
# RemoveFile rows. The version file's temporary names (__version__.<pid>.tmp, left by a
# writer that crashed) need a wildcard, which Wine's RemoveFiles does not expand, and the
# trees need more than any table: the staged
# update (update/, its work/ copies included) holds entries of versions built later, and
# site-packages gains __pycache__ folders and, through updates, packages the package never
# listed; no table of an MSI recurses into a folder of unknown layout. A deferred custom
# action removes these two folders, which belong to the application alone, and those
# temporary files after the
# installed files are gone, then the application's folder when that leaves it empty (a file
# of the user's own keeps it). It runs on every removal, also the old version's during a
# major upgrade (scheduled before the new files go in), so that an upgraded folder holds
# exactly the new version. A failure (a file in use) leaves what it could not remove and
# never fails the uninstall.
RUN_TIME_FILES = [("VERSIO~1.LCK", LOCK), ("INSTAN~1.LCK", INSTANCES)]
RUN_TIME_PATTERN = VERSION_FILE + ".*.tmp"
RUN_TIME_TREES = [UPDATE, SITE_PACKAGES]
CLEANUP = "RemoveRunTimeFiles"
# Run by cmd.exe, from the folder above (a folder that is a process's current directory cannot go).
CLEANUP_TYPE = 34 | 64 | 1024  # a program with a working directory | its status ignored | deferred
CLEANUP_SEQUENCE = 3501  # just after RemoveFiles (3500), as wixl numbers the sequence
TOOLS = ("wixl", "faketime", "msibuild")  # the programs this runs
# The install folder, for Add/Remove Programs: wixl has no SetProperty, so a custom action
# of type 51 (set a property) runs once the folder is known, after CostFinalize (1000).
# What an update keeps across a major upgrade: the trust state (the newest verified keys, the
# last feed, the rollback floor) and the failure record. The older version's removal deletes
# update/ whole, and under Wine nothing in its session tells an upgrade from an uninstall,
# so the newer package keeps them itself: an immediate action copies them beside update/
# before the older version is removed (the original stays where it was should the upgrade
# stop before that), and a deferred one moves them back once the new files are in. A staged
# update of the older version is not kept: it was built against what the upgrade replaces.
KEPT = UPDATE + "-kept"  # no removal of any version names it, so the older one's leaves it
KEEP = "KeepUpdateState"
KEEP_TYPE = 34 | 64  # a program with a working directory | its status ignored
KEEP_SEQUENCE = 1300  # INSTALLDIR known (CostFinalize, 1000), the older version still there (1401)
RESTORE = "RestoreUpdateState"
RESTORE_TYPE = 34 | 64 | 1024  # as KEEP, deferred: after the new files
RESTORE_SEQUENCE = 4001  # just after InstallFiles (4000)
UPGRADING = 'WIX_UPGRADE_DETECTED AND NOT REMOVE~="ALL"'  # FindRelatedProducts found an older one
LOCATION = "SetInstallLocation"
LOCATION_TYPE = 51
LOCATION_SEQUENCE = 1001
ICON = "icon.exe"  # the Icon row holding NAME.exe, whose icon Add/Remove Programs shows


def check(version: Version) -> None:
    """Before a build: the tools are at hand, and the version is one an MSI holds
    (MAJOR.MINOR.BUILD with MAJOR and MINOR below 256)."""
    for tool in TOOLS:
        if shutil.which(tool) is None:
            raise PackError(
                "--msi needs %s (Debian: apt-get install wixl msitools faketime)" % tool
            )
    if version.numbers[0] > 255 or version.numbers[1] > 255:
        raise PackError("version %r: an MSI needs the first two numbers below 256" % version.text)


def upgrade_code(name: str) -> uuid.UUID:
    return uuid.uuid5(NAMESPACE, "upgrade:" + name)


def build_msi(
    folder: str,
    msi_path: str,
    name: str,
    version: Union[Version, str],
    company: str = "",
    publisher: str = "",
    url: str = "",
) -> None:
    version = Version.of(version)
    manufacturer = publisher or company or name
    source = os.path.join(os.path.dirname(msi_path), name + ".wxs")
    with open(source, "wb") as f:
        f.write(wix_source(folder, name, version, manufacturer, url))
    # Relative file names, from the folder's parent: no build path reaches the package.
    run_tool(
        "wixl", ["-o", os.path.abspath(msi_path), os.path.abspath(source)], os.path.dirname(folder)
    )
    package_code = uuid.uuid5(
        NAMESPACE, "package:%s:%s:%s" % (name, version.text, content_digest(folder))
    )
    add_cleanup(msi_path)
    run_tool(
        "msibuild",
        [
            os.path.abspath(msi_path),
            "-s",
            name,
            manufacturer,
            TEMPLATE,
            "{%s}" % str(package_code).upper(),
        ],
        os.path.dirname(folder),
    )
    os.remove(source)


def add_cleanup(msi_path: str) -> None:
    """Adds the removal of the run-time files and trees (RUN_TIME_FILES, RUN_TIME_TREES) and
    the install folder's property, which wixl has no elements for, as tables imported with
    msibuild."""
    tables = os.path.join(os.path.dirname(msi_path), "tables")
    os.makedirs(tables)
    remove_file = [
        "FileKey\tComponent_\tFileName\tDirProperty\tInstallMode",
        "s72\ts72\tL255\ts72\ti2",
        "RemoveFile\tFileKey",
    ]
    for n, (short, long) in enumerate(RUN_TIME_FILES):
        remove_file.append("runtime_file%d\tshortcut\t%s|%s\tINSTALLDIR\t2" % (n, short, long))
    commands = ['rd /s /q "[INSTALLDIR]%s"' % tree for tree in RUN_TIME_TREES]
    commands += ['del /f /q "[INSTALLDIR]%s"' % RUN_TIME_PATTERN, 'rd "[INSTALLDIR]."']
    trust, failure = windows(TRUST), windows(FAILURE)
    kept_trust = windows(os.path.join(KEPT, os.path.basename(TRUST)))
    kept_failure = windows(os.path.join(KEPT, os.path.basename(FAILURE)))
    keep = [
        'rd /s /q "[INSTALLDIR]%s"' % KEPT,  # what a failed upgrade left
        'mkdir "[INSTALLDIR]%s"' % kept_trust,
        'xcopy /e /q /y "[INSTALLDIR]%s" "[INSTALLDIR]%s"' % (trust, kept_trust),
        'copy /y "[INSTALLDIR]%s" "[INSTALLDIR]%s"' % (failure, kept_failure),
    ]
    restore = [
        'mkdir "[INSTALLDIR]%s"' % UPDATE,
        'rd /s /q "[INSTALLDIR]%s"' % trust,  # only where the older removal left one
        'move "[INSTALLDIR]%s" "[INSTALLDIR]%s"' % (kept_trust, trust),
        'move /y "[INSTALLDIR]%s" "[INSTALLDIR]%s"' % (kept_failure, failure),
        'rd /s /q "[INSTALLDIR]%s"' % KEPT,
    ]
    custom_action = [
        "Action\tType\tSource\tTarget\tExtendedType",
        "s72\ti2\tS72\tS255\tI4",
        "CustomAction\tAction",
        "%s\t%d\tARPINSTALLLOCATION\t[INSTALLDIR]\t" % (LOCATION, LOCATION_TYPE),
    ]
    for action, kind, lines in (
        (CLEANUP, CLEANUP_TYPE, commands),
        (KEEP, KEEP_TYPE, keep),
        (RESTORE, RESTORE_TYPE, restore),
    ):
        custom_action.append(
            '%s\t%d\tLocalAppDataFolder\t"[%%ComSpec]" /c %s\t' % (action, kind, " & ".join(lines))
        )
    for table, lines in (("RemoveFile", remove_file), ("CustomAction", custom_action)):
        with open(os.path.join(tables, table + ".idt"), "w", encoding="utf-8", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        run_tool("msibuild", [os.path.abspath(msi_path), "-i", table + ".idt"], tables)
    sequence = [
        # On every removal of the product: an uninstall, and the old version's in a major upgrade.
        "('%s', 'REMOVE~=\"ALL\"', %d)" % (CLEANUP, CLEANUP_SEQUENCE),
        # On every install.
        "('%s', '', %d)" % (LOCATION, LOCATION_SEQUENCE),
        # On an install that upgrades an older version.
        "('%s', '%s', %d)" % (KEEP, UPGRADING, KEEP_SEQUENCE),
        "('%s', '%s', %d)" % (RESTORE, UPGRADING, RESTORE_SEQUENCE),
    ]
    for row in sequence:
        run_tool(
            "msibuild",
            [
                os.path.abspath(msi_path),
                "-q",
                "INSERT INTO `InstallExecuteSequence` (`Action`, `Condition`, `Sequence`) VALUES "
                + row,
            ],
            tables,
        )
    shutil.rmtree(tables)


def windows(path: str) -> str:
    return path.replace("/", "\\")


def run_tool(tool: str, arguments: list, cwd: str) -> None:
    """Runs wixl or msibuild under the frozen clock (faketime -f at the reference time, in
    UTC): each writes the time into the package."""
    clock = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(reference_time()))
    done = frozen(clock, [tool] + arguments, cwd=cwd, env=dict(os.environ, TZ="UTC"))
    if done.returncode != 0:
        lines = done.stdout.strip().splitlines() or ["status %d" % done.returncode]
        raise PackError("%s failed: %s" % (tool, lines[-1]))


# What the faketime wrapper says when it could not make its semaphore, before it runs
# anything: one left behind by a faketime that was killed, whose process id this one has.
WRAPPER_FAILED = "only works on platforms that support the sem_open()"


def frozen(clock: str, argv: list, **options) -> subprocess.CompletedProcess:
    """`argv` run under faketime -f `clock`, its output and errors together; a wrapper that
    failed to start is tried again, with another process id."""
    for _ in range(5):
        done = subprocess.run(
            ["faketime", "-f", clock] + argv,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            universal_newlines=True,
            **options,
        )
        if done.returncode == 0 or WRAPPER_FAILED not in done.stdout:
            break
    return done


def content_digest(folder: str) -> str:
    digest = hashlib.sha256()
    for name in tree(folder):
        digest.update(name.encode("utf-8") + b"\0")
        if not name.endswith("/"):
            with open(os.path.join(folder, name), "rb") as f:
                digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()


def wix_source(folder: str, name: str, version: Version, manufacturer: str, url: str = "") -> bytes:
    upgrade = upgrade_code(name)

    def guid(key: str) -> str:
        return "{%s}" % str(uuid.uuid5(upgrade, key)).upper()

    def ident(kind: str, key: str) -> str:
        return kind + hashlib.sha1(key.encode("utf-8")).hexdigest()

    product_version = ".".join(str(n) for n in version.numbers[:3])

    wix = ET.Element("Wix", xmlns=WIX)
    product = ET.SubElement(
        wix,
        "Product",
        Id=guid("product:" + version.text),
        Name=name,
        Language="1033",
        Version=product_version,
        Manufacturer=manufacturer,
        UpgradeCode="{%s}" % str(upgrade).upper(),
    )
    ET.SubElement(
        product,
        "Package",
        InstallerVersion="500",
        Compressed="yes",
        InstallScope="perUser",
        Description=name,
        Manufacturer=manufacturer,
    )
    ET.SubElement(
        product,
        "MajorUpgrade",
        DowngradeErrorMessage="A newer version of %s is already installed." % name,
    )
    ET.SubElement(product, "Media", Id="1", Cabinet="app.cab", EmbedCab="yes")
    program = os.path.basename(folder) + "/" + name + ".exe"
    ET.SubElement(product, "Icon", Id=ICON, SourceFile=program)
    ET.SubElement(product, "Property", Id="ARPPRODUCTICON", Value=ICON)
    if url:
        ET.SubElement(product, "Property", Id="ARPHELPLINK", Value=url)
    target = ET.SubElement(product, "Directory", Id="TARGETDIR", Name="SourceDir")
    local = ET.SubElement(target, "Directory", Id="LocalAppDataFolder")
    folders = {"": ET.SubElement(local, "Directory", Id="INSTALLDIR", Name=name)}
    components = []
    base = os.path.basename(folder)
    for relative in tree(folder):
        parent, _, leaf = relative.rstrip("/").rpartition("/")
        if relative.endswith("/"):
            folders[relative.rstrip("/")] = ET.SubElement(
                folders[parent], "Directory", Id=ident("d", relative), Name=leaf
            )
            continue
        component = ET.SubElement(
            folders[parent], "Component", Id=ident("c", relative), Guid=guid("file:" + relative)
        )
        ET.SubElement(
            component,
            "File",
            Id=ident("f", relative),
            Name=leaf,
            KeyPath="yes",
            Source=base + "/" + relative,
        )
        components.append(component.get("Id"))

    menu = ET.SubElement(target, "Directory", Id="ProgramMenuFolder")
    shortcut = ET.SubElement(menu, "Component", Id="shortcut", Guid=guid("shortcut"))
    ET.SubElement(
        shortcut,
        "Shortcut",
        Id="shortcut",
        Name=name,
        Target="[INSTALLDIR]%s.exe" % name,
        WorkingDirectory="INSTALLDIR",
    )
    # A per-user shortcut needs a key path under HKCU.
    ET.SubElement(
        shortcut,
        "RegistryValue",
        Root="HKCU",
        Key="Software\\%s\\%s" % (manufacturer, name),
        Name="shortcut",
        Type="integer",
        Value="1",
        KeyPath="yes",
    )
    components.append("shortcut")
    feature = ET.SubElement(product, "Feature", Id="Application", Level="1")
    for component in components:
        ET.SubElement(feature, "ComponentRef", Id=component)
    return b'<?xml version="1.0" encoding="utf-8"?>\n' + ET.tostring(wix, encoding="utf-8")
