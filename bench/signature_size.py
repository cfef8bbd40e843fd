#!/usr/bin/env python3
"""The bytes an Authenticode signature adds to NAME.exe, the update module and the MSI: the
Windows sample application built with --msi, unsigned and signed (with a certificate of a
test CA made with openssl, RSA 2048 and 3072 bits, no time stamp), in the same run: how much the file grows, and the size of the signature itself.

    python3.8 bench/signature_size.py

A signature holds the certificates of the file given to --sign-cert: here the signing
certificate alone; each certificate of a chain adds its own size. An RFC 3161 time stamp
adds its server's countersignature and certificates besides. Environment as
bench/pack_build.py.
"""
import os
import shutil
import subprocess
import sys
import tempfile

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLE = os.path.join(REPO, "sample", "windows")
sys.path.insert(0, os.path.join(REPO, "pack", "tests"))
from pack_build import windows_build  # noqa: E402
from testpki import CODE_SIGNING, make_ca, make_leaf  # noqa: E402

FILES = ("Sample/Sample.exe", "Sample/lib/delvarine.cp38-win_amd64.pyd", "Sample-1.0.msi")


def measure(path: str, signed: bool) -> tuple:
    """The file's size and, when signed, its signature's (the PKCS#7 blob osslsigncode
    extracts). An MSI's file size says little of it: the signer writes the whole compound
    file anew, without the free sectors that msibuild left."""
    signature = 0
    if signed:
        blob = path + ".p7"
        subprocess.run(
            ["osslsigncode", "extract-signature", "-in", path, "-out", blob],
            check=True,
            stdout=subprocess.DEVNULL,
        )
        signature = os.path.getsize(blob)
    return os.path.getsize(path), signature


def main() -> int:
    launcher, module, runtime = windows_build("signature_size")
    work = tempfile.mkdtemp(prefix="signature-size-bench-")
    try:
        os.environ["ZOLVANE_PACK_CACHE"] = os.path.join(work, "cache")
        make_ca(work, "ca")
        signings = {"unsigned": []}
        for bits in (2048, 3072):
            name = "code%d" % bits
            make_leaf(work, name, CODE_SIGNING, bits=bits)
            signings["RSA %d" % bits] = [
                "--sign-cert", os.path.join(work, name + ".pem"),
                "--sign-key", os.path.join(work, name + ".key"),
            ]  # fmt: skip
        sizes = {}
        for label, signing in signings.items():
            out = os.path.join(work, label.replace(" ", "-"))
            command = [
                sys.executable, "-m", "zolvane_pack", "build", "--name", "Sample", "--entry",
                "sample_app:main", "--version", "1.0", "--source", os.path.join(SAMPLE, "app"),
                "--source", os.path.join(SAMPLE, "greeting-1.0"), "--runtime", runtime,
                "--launcher", launcher, "--module", module, "--msi", "--out", out,
            ]  # fmt: skip
            subprocess.run(
                command + signing,
                check=True,
                stdout=subprocess.DEVNULL,
                cwd=os.path.join(REPO, "pack"),
            )
            sizes[label] = [measure(os.path.join(out, name), bool(signing)) for name in FILES]
        plain = sizes.pop("unsigned")
        for n, name in enumerate(FILES):
            print("%s, unsigned %d bytes:" % (os.path.basename(name), plain[n][0]))
            for label in sizes:
                size, signature = sizes[label][n]
                print(
                    "  %s: the file %+d bytes, its signature %d bytes"
                    % (label, size - plain[n][0], signature)
                )
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
