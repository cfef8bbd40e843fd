"""Authenticode signatures, made by osslsigncode: the launcher and the update module before
the folder, zip and MSI are made of them, then the MSI. The certificate is checked with the
openssl command before anything is written: a signature that Windows would refuse is no use."""
import os
import re
import shutil
import subprocess
import time
from typing import List, Optional

from . import archive
from .errors import PackError
from .options import Options

TOOLS = ("osslsigncode", "openssl")
OPENSSL_QUEUE = re.compile(r"[0-9A-F]{8,}:error:")  # a line of OpenSSL's error queue
CODE_SIGNING = "Code Signing"  # how `openssl x509 -ext extendedKeyUsage` names the usage
DIGITAL_SIGNATURE = "Digital Signature"
MAC_FAILED = "Mac verify error"  # what openssl pkcs12 says under a password that is not the file's


class Signer:
    """Signs files with one certificate and its key, as checked by `signer()`."""

    def __init__(self, options: Options, password: Optional[str]):
        self.options = options
        self.password = password

    def sign(self, path: str, description: str) -> None:
        """Replaces the file at `path` by its signed copy."""
        options = self.options
        if options.sign_pkcs12:
            command = ["osslsigncode", "sign", "-pkcs12", options.sign_pkcs12]
        else:
            command = [
                "osslsigncode",
                "sign",
                "-certs",
                options.sign_cert,
                "-key",
                options.sign_key,
            ]
        if self.password is not None:
            command += ["-readpass", "-"]  # from the standard input: never on a command line
        command += ["-h", "sha256", "-n", description]
        if options.timestamp:
            command += ["-ts", options.timestamp]
        elif os.environ.get("SOURCE_DATE_EPOCH"):
            # The signing time is the one thing of a signature that changes (RSA signatures
            # are deterministic): under a fixed time, a signed build is reproducible too.
            command += ["-time", str(archive.reference_time())]
        signed = path + ".signed"
        done = subprocess.run(
            command + ["-in", path, "-out", signed],
            input=self.password or "",
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
        )
        if done.returncode != 0 or not os.path.isfile(signed):
            if os.path.exists(signed):
                os.remove(signed)
            # osslsigncode's own first line says what failed; OpenSSL's queue follows it.
            said = [
                line
                for line in done.stderr.splitlines()
                if line.strip() and not OPENSSL_QUEUE.match(line)
            ]
            raise PackError(
                "signing %s: %s"
                % (os.path.basename(path), said[0] if said else last_line(done.stdout))
            )
        os.replace(signed, path)


def wanted(options: Options) -> bool:
    return bool(options.sign_cert or options.sign_key or options.sign_pkcs12)


def signer(options: Options) -> Optional[Signer]:
    """The signer of a build's options, or None when it signs nothing. Refuses, before any
    file is written, a certificate and key that do not belong together, a certificate out of
    its validity or without the code-signing usage, and options that do not go together."""
    if not wanted(options):
        for option, value in (
            ("--timestamp", options.timestamp),
            ("--sign-password-env", options.sign_password_env),
        ):
            if value:
                raise PackError("%s needs --sign-cert and --sign-key, or --sign-pkcs12" % option)
        return None
    if options.sign_pkcs12 and (options.sign_cert or options.sign_key):
        raise PackError(
            "--sign-pkcs12 holds the certificate and key: give it without --sign-cert and --sign-key"
        )
    if not options.sign_pkcs12 and not (options.sign_cert and options.sign_key):
        raise PackError("--sign-cert and --sign-key go together")
    for tool in TOOLS:
        if shutil.which(tool) is None:
            raise PackError("signing needs %s (Debian: apt-get install %s)" % (tool, tool))
    password = None
    if options.sign_password_env:
        password = os.environ.get(options.sign_password_env)
        if password is None:
            raise PackError(
                "--sign-password-env: the variable %s is not set" % options.sign_password_env
            )
    for path in filter(None, (options.sign_cert, options.sign_key, options.sign_pkcs12)):
        if not os.path.isfile(path):
            raise PackError("%s does not exist" % path)
    if options.sign_pkcs12:
        source = options.sign_pkcs12
        certificate = openssl(
            ["pkcs12", "-in", source, "-nokeys", "-clcerts"], source, password, "a PKCS#12 file"
        )
        key = openssl(
            ["pkcs12", "-in", source, "-nocerts", "-nodes"], source, password, "a PKCS#12 file"
        )
        key_public = openssl(["pkey", "-pubout"], source, None, "a PKCS#12 file with a key", key)
    else:
        source = options.sign_cert
        with open(source, encoding="ascii", errors="replace") as f:
            certificate = f.read()
        key_public = openssl(
            ["pkey", "-in", options.sign_key, "-pubout"],
            options.sign_key,
            password,
            "a PEM private key",
        )
    check_certificate(certificate, source)
    public = openssl(["x509", "-noout", "-pubkey"], source, None, "a PEM certificate", certificate)
    if public != key_public:
        raise PackError(
            "the key %s is not the key of the certificate %s" % (options.sign_key or source, source)
        )
    return Signer(options, password)


def check_certificate(certificate: str, source: str) -> None:
    """The signing certificate (the first of `certificate`) is valid now and for code signing."""
    said = openssl(
        ["x509", "-noout", "-startdate", "-enddate", "-ext", "extendedKeyUsage,keyUsage"],
        source,
        None,
        "a PEM certificate",
        certificate,
    )
    import ssl  # for its date parser: a build that signs nothing does without it (8 ms)

    fields = dict(line.split("=", 1) for line in said.splitlines() if line.startswith("not"))
    now = time.time()
    if ssl.cert_time_to_seconds(fields["notAfter"]) < now:
        raise PackError("the certificate of %s expired on %s" % (source, fields["notAfter"]))
    if ssl.cert_time_to_seconds(fields["notBefore"]) > now:
        raise PackError(
            "the certificate of %s is not valid before %s" % (source, fields["notBefore"])
        )
    usages = extension(said, "Extended Key Usage")
    if CODE_SIGNING not in usages:
        raise PackError(
            "the certificate of %s is not for code signing (its extended key usage: %s)"
            % (source, ", ".join(usages) or "none")
        )
    key_usage = extension(said, "Key Usage")
    if key_usage and DIGITAL_SIGNATURE not in key_usage:
        raise PackError("the certificate of %s does not allow digital signatures" % source)


def extension(said: str, name: str) -> List[str]:
    """The values openssl lists on the line after an extension's heading."""
    lines = said.splitlines()
    for n, line in enumerate(lines[:-1]):
        if line.replace("critical", "").strip().rstrip(":") == "X509v3 " + name:
            return [value.strip() for value in lines[n + 1].split(",")]
    return []


def openssl(
    arguments: List[str], source: str, password: Optional[str], kind: str, given: str = ""
) -> str:
    """The output of the openssl command, reading `given` on its standard input; a password
    through the environment, never the command line."""
    env = dict(os.environ)
    if password is not None or arguments[0] == "pkcs12":
        env["ZOLVANE_PACK_SIGN_PASSWORD"] = password or ""
        arguments = arguments + ["-passin", "env:ZOLVANE_PACK_SIGN_PASSWORD"]
    tries = [arguments]
    if arguments[0] == "pkcs12":
        # OpenSSL 3 reads the older ciphers of many PKCS#12 files (RC2, as Windows exports
        # them) only when told -legacy, which OpenSSL 1.1 does not know; osslsigncode reads both.
        tries.append(["pkcs12", "-legacy"] + arguments[1:])
    said = ""
    for tried in tries:
        done = subprocess.run(
            ["openssl"] + tried,
            input=given,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            env=env,
        )
        if done.returncode == 0 and done.stdout.strip():
            break
        said += done.stderr
    if done.returncode != 0 or not done.stdout.strip():
        if MAC_FAILED in said:  # the file's check failed under the password tried ("" if none)
            needs = "needs a password: pass --sign-password-env VARIABLE, naming a variable that holds it"
            wrong = "its password is not the one given (in the variable --sign-password-env names)"
            raise PackError(
                "%s %s" % (source, needs) if password is None else "%s: %s" % (source, wrong)
            )
        wrong = ", or its password is not the one given" if "-passin" in arguments else ""
        raise PackError("%s is not %s%s: %s" % (source, kind, wrong, last_line(done.stderr)))
    return done.stdout


def last_line(text: str) -> str:
    lines = [line.strip() for line in text.strip().splitlines() if line.strip()]
    return lines[-1] if lines else "no message"
