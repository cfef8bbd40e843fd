"""Certificates that the tests and benchmarks make with the openssl command: a CA, and the
certificates it issues, each a NAME.pem and NAME.key in one folder."""
import os
import subprocess

from zolvane_pack import msi


def openssl(folder: str, *arguments: str, clock=None) -> None:
    """Runs openssl in `folder`; with `clock`, under a clock stopped at that time."""
    argv = ["openssl"] + list(arguments)
    if clock is None:
        done = subprocess.run(
            argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=folder, timeout=60
        )
    else:
        done = msi.frozen(clock, argv, cwd=folder, timeout=60)
    if done.returncode != 0:
        raise AssertionError("openssl %s failed: %s" % (arguments[0], done.stdout))


def make_ca(folder: str, name: str) -> None:
    """NAME.pem, a root CA (CA:TRUE, keyCertSign) of 30 days, and NAME.key."""
    openssl(
        folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key",
        "-out", name + ".pem", "-days", "30", "-subj", "/CN=Test " + name,
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=keyCertSign",
    )  # fmt: skip


def make_leaf(
    folder: str, name: str, extensions: str, ca: str = "ca", bits: int = 2048, clock=None
) -> None:
    """NAME.pem, a certificate of 10 days that CA issues with `extensions` (openssl's
    extension lines), and NAME.key; made under a clock stopped at `clock` when given."""
    with open(os.path.join(folder, name + ".ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\n" + extensions)
    openssl(
        folder, "req", "-newkey", "rsa:%d" % bits, "-nodes", "-keyout", name + ".key", "-out",
        name + ".csr", "-subj", "/CN=" + name,
    )  # fmt: skip
    openssl(
        folder, "x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
        "-set_serial", str(int.from_bytes(os.urandom(8), "big")), "-days", "10", "-extfile",
        name + ".ext", "-out", name + ".pem",
        clock=clock,
    )  # fmt: skip


CODE_SIGNING = "keyUsage=digitalSignature\nextendedKeyUsage=codeSigning\n"
