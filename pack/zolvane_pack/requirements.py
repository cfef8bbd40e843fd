"""The application's dependencies installed by pip for the runtime's platform: the
requirements files of --requirement and the wheels given to --packages. pip resolves and
installs; this module only asks it for Windows wheels of the runtime's version and ABI,
run by an interpreter of that version, and says what it got."""
import io
import os
import re
import shutil
import subprocess
import tempfile
import zipfile
from typing import List, Optional

from . import archive, cache, digests, pythons
from .errors import PackError
from .options import Options
from .pythons import PythonVersion

WHEEL = ".whl"
# What pip says of a requirement it has no wheel for: with --only-binary=:all:, a project
# that publishes only a source distribution, or none for the runtime's platform and version.
NO_WHEEL = re.compile(r"No matching distribution found for (\S+)")
# What pip -vv tells of where it looked and of each file it passed over, to say why.
LOOKED = re.compile(r"^Looking in (indexes|links): (.*)$", re.MULTILINE)
OTHER_TAGS = re.compile(
    r"^Skipping link: none of the wheel's tags \((.*)\) are compatible.*: (\S+)$", re.MULTILINE
)
SOURCE = re.compile(r"^Skipping link: No sources permitted for \S+: (\S+)$", re.MULTILINE)
VERSIONS = re.compile(r"\(from versions: (.*)\)")
DEFAULT_INDEX = "https://pypi.org/simple"
# What pip --target writes that has no place in a Windows application: console scripts made
# for the interpreter that ran pip, and a wheel's direct_url.json, which names the path of
# the wheel on the build machine (a build made elsewhere would differ by it).
LEFT_OUT_FOLDERS = ("bin",)
LEFT_OUT_RECORDS = ("direct_url.json",)
INSTALLED = ".pip"  # the suffix of a cached install: the folder pip made, as a stored zip
# Where pip reads its configuration, besides PIP_CONFIG_FILE: part of an offline install's key.
PIP_CONFIGS = (
    "/etc/pip.conf",
    "/etc/xdg/pip/pip.conf",
    "~/.pip/pip.conf",
    "~/.config/pip/pip.conf",
)


def wheels(options: Options) -> List[str]:
    return [path for path in options.packages if path.lower().endswith(WHEEL)]


def wanted(options: Options) -> bool:
    return bool(options.requirements or wheels(options))


def check(options: Options) -> None:
    """What can be told wrong before pip runs: the files given exist."""
    for path in options.requirements:
        if not os.path.isfile(path):
            raise PackError("requirements file %s does not exist" % path)
    for path in wheels(options):
        if not os.path.isfile(path):
            raise PackError("wheel %s does not exist" % path)
    for folder in options.find_links:
        if "://" not in folder and not os.path.exists(folder):
            raise PackError("--find-links %s does not exist" % folder)


def pip_command(
    options: Options, version: PythonVersion, interpreter: str, target: str
) -> List[str]:
    # Verbose enough to list the files it passed over, for a failure's message.
    command = [interpreter, "-m", "pip", "install", "-vv", "--target", target]
    command += ["--platform", "win_amd64", "--python-version", str(version)]
    command += ["--implementation", "cp", "--abi", "cp" + version.tag, "--only-binary=:all:"]
    # The build compiles site-packages itself, with checked hashes and its cache.
    command += ["--no-compile", "--disable-pip-version-check", "--no-input"]
    if options.no_index:
        command.append("--no-index")
    if options.index_url:
        command += ["--index-url", options.index_url]
    for place in options.find_links:
        command += ["--find-links", place]
    for path in options.requirements:
        command += ["--requirement", path]
    return command + [os.path.abspath(path) for path in wheels(options)]


def install(
    options: Options, version: PythonVersion, interpreter: str, store: cache.Cache
) -> Optional[str]:
    """Installs the requirements and wheels into a new temporary folder and returns it (the
    caller removes it), or None when there are none. Prints what was resolved."""
    if not wanted(options):
        return None
    target = tempfile.mkdtemp(prefix="zolvane-pack-pip-")
    try:
        key = offline_key(options, version, interpreter)
        kept = store.load(key, INSTALLED) if key else None
        if kept is not None:
            with zipfile.ZipFile(io.BytesIO(kept)) as z:
                z.extractall(target)
        else:
            run_pip(pip_command(options, version, interpreter, target), version, interpreter)
            for name in LEFT_OUT_FOLDERS:
                shutil.rmtree(os.path.join(target, name), ignore_errors=True)
            clean_dist_info(target)
            if key:
                store.keep(key, INSTALLED, stored_zip(target))
        for name, release in resolved(target):
            print("resolved %s %s" % (name, release))
    except BaseException:
        shutil.rmtree(target, ignore_errors=True)
        raise
    return target


def run_pip(command: List[str], version: PythonVersion, interpreter: str) -> None:
    try:
        done = subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
        )
    except OSError as error:
        raise PackError("cannot run pip with %s: %s" % (interpreter, error))
    if done.returncode == 0:
        return
    said = done.stderr + done.stdout
    if "No module named pip" in said:
        raise PackError(
            "%s (CPython %s) has no pip to install the requirements" % (interpreter, version)
        )
    missing = NO_WHEEL.search(said)
    if missing:
        raise PackError(no_wheel(missing.group(1), said, version))
    errors = [line for line in said.splitlines() if line.startswith("ERROR:")]
    last = (errors or said.strip().splitlines() or ["status %d" % done.returncode])[-1]
    raise PackError("pip could not install the requirements: %s" % last.replace("ERROR: ", "", 1))


def no_wheel(requirement: str, said: str, version: PythonVersion) -> str:
    """Why pip found nothing to install for `requirement`, from what pip -vv said: the wheels
    it passed over for their tags, a source distribution alone, releases that do not match,
    or nothing at all; and where it looked."""
    project = canonical(re.match(r"[A-Za-z0-9._-]*", requirement).group(0))
    tags = sorted(
        {
            found
            for found, url in OTHER_TAGS.findall(said)
            if canonical(file_of(url).split("-")[0]) == project
        }
    )
    sources = [
        file_of(url)
        for url in SOURCE.findall(said)
        if canonical(file_of(url).rsplit("-", 1)[0]) == project
    ]
    versions = VERSIONS.search(said)
    looked = "; ".join("%s %s" % found for found in LOOKED.findall(said))
    if looked:
        where = "pip looked in " + looked
    elif "Ignoring indexes:" in said:  # pip names an index only when it is not its default
        where = "pip looked nowhere (no index and no --find-links)"
    else:
        where = "pip looked in its default index, " + DEFAULT_INDEX
    if tags:
        return (
            "requirement %s has wheels only for other platforms or versions (tags %s), and CPython "
            "%s on 64-bit Windows needs cp%s-cp%s-win_amd64, an abi3 one for win_amd64 or "
            "py3-none-any; %s"
            % (requirement, ", ".join(tags), version, version.tag, version.tag, where)
        )
    if sources:
        return (
            "requirement %s has no wheel for CPython %s on 64-bit Windows (win_amd64, cp%s), only "
            "the source distribution %s, which cannot be built for Windows here; %s"
            % (requirement, version, version.tag, ", ".join(sources), where)
        )
    if versions and versions.group(1) != "none":
        return "requirement %s matches none of the releases pip found (%s); %s" % (
            requirement,
            versions.group(1),
            where,
        )
    return "requirement %s: pip found no release of it; %s" % (requirement, where)


def canonical(name: str) -> str:
    """A project's name as pip compares it: case and runs of -_. make no difference."""
    return re.sub(r"[-_.]+", "-", name).lower()


def file_of(url: str) -> str:
    """The file name at the end of a link pip passed over."""
    import urllib.parse

    return urllib.parse.unquote(url.split("#")[0].rstrip("/").rsplit("/", 1)[-1])


def offline_key(options: Options, version: PythonVersion, interpreter: str) -> Optional[str]:
    """The cache key of what pip installs when nothing it reads can change under the same
    key: no index, local --find-links folders, requirements files of requirement lines
    alone (an option or an included file there is not looked into), and pip's configuration.
    None otherwise: an index may publish a release at any time, so pip always runs."""
    if not options.no_index or options.index_url:
        return None
    if any("://" in place for place in options.find_links):
        return None
    parts = ["zolvane-pack pip 1", pythons.identity(interpreter)]
    parts += pip_command(options, version, "", "")[: -len(wheels(options)) or None]
    for path in options.requirements:
        with open(path, "rb") as f:
            text = f.read()
        if any(line.strip().startswith(b"-") for line in text.splitlines()):
            return None
        parts.append(text)
    parts += [digests.Content(path) for path in wheels(options)]
    for place in options.find_links:
        parts += [place] + digests.tree_contents(place)
    configs = [os.environ.get("PIP_CONFIG_FILE", "")] + [
        os.path.expanduser(path) for path in PIP_CONFIGS
    ]
    parts += [digests.Content(path) for path in configs if os.path.isfile(path)]
    parts += sorted("%s=%s" % item for item in os.environ.items() if item[0].startswith("PIP_"))
    return cache.key(*digests.contents(parts))


def stored_zip(folder: str) -> bytes:
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_STORED) as z:
        for name in sorted(archive.tree(folder)):
            z.write(os.path.join(folder, name.rstrip("/")), name)
    return data.getvalue()


def clean_dist_info(target: str) -> None:
    """Drops from each dist-info what names the build machine."""
    for entry in sorted(os.listdir(target)):
        for name in LEFT_OUT_RECORDS if entry.endswith(".dist-info") else ():
            path = os.path.join(target, entry, name)
            if os.path.exists(path):
                os.remove(path)
                forget(os.path.join(target, entry, "RECORD"), "%s/%s," % (entry, name))


def resolved(target: str) -> List[tuple]:
    """(name, version) of each distribution pip installed into `target`, sorted by name."""
    import email.parser  # only a build with requirements reads metadata

    found = []
    for entry in sorted(os.listdir(target)):
        if not entry.endswith(".dist-info"):
            continue
        with open(os.path.join(target, entry, "METADATA"), encoding="utf-8", errors="replace") as f:
            metadata = email.parser.Parser().parse(f, headersonly=True)
        found.append((metadata.get("Name", entry), metadata.get("Version", "?")))
    return sorted(found, key=lambda item: item[0].lower())


def forget(record: str, prefix: str) -> None:
    """Drops the row of a removed file from a dist-info's RECORD."""
    with open(record, "rb") as f:
        rows = f.read().splitlines(keepends=True)
    with open(record, "wb") as f:
        f.writelines(row for row in rows if not row.startswith(prefix.encode("utf-8")))
