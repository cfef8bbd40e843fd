"""Authenticode signatures of NAME.exe, the update module and the MSI, made with a CA and
certificates that the test makes with openssl. osslsigncode checks the chain; under Wine,
WinVerifyTrust checks each file's digest (Wine accepts any chain, so it proves the digest
only). What the build refuses, and a signed 2.0 staged over an unsigned 1.0."""
import glob
import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from packtest import (
    assert_refused,
    build_app,
    build_arguments,
    differences,
    make_sources,
    PACK,
    pack,
    read_json,
)
from testing.wine import WineModule, win
from testpki import CODE_SIGNING, make_ca, make_leaf
from zolvane_update.fingerprint import fingerprints
from testpki import openssl as run_openssl

NAME = "Demo"
MODULE = "lib/delvarine.cp38-win_amd64.pyd"
SIGNED = (NAME + ".exe", MODULE)  # in the folder; and the MSI
READER = os.path.join(os.environ.get("ZOLVANE_PACK_PROGRAMS", ""), "TrustReader.exe")
PASSWORD = "pass word"
EPOCH = {"SOURCE_DATE_EPOCH": "1700000000"}
# WinVerifyTrust's answers
INTACT, NO_SIGNATURE, BAD_DIGEST = 0, 0x800B0100, 0x80096010

TSA_CONFIG = """[tsa]
default_tsa = tsa_config
[tsa_config]
serial = ./tsaserial
crypto_device = builtin
signer_digest = sha256
default_policy = 1.2.3.4.1
other_policies = 1.2.3.4.2
digests = sha256
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""
REQUEST_LIMIT = 64 << 10  # bytes of a time-stamp request the test server reads at most


class TimeStamps(http.server.BaseHTTPRequestHandler):
    """An RFC 3161 server on loopback: each request answered by `openssl ts -reply`."""

    def do_POST(self):
        size = int(self.headers.get("Content-Length", "0"))
        if not 0 < size <= REQUEST_LIMIT:
            self.send_error(400)
            return
        case = tempfile.mkdtemp(dir=root)
        with open(os.path.join(case, "request"), "wb") as f:
            f.write(self.rfile.read(size))
        openssl(
            "ts", "-reply", "-config", "tsa.cnf", "-queryfile", os.path.join(case, "request"),
            "-signer", "tsa.pem", "-inkey", "tsa.key", "-chain", "ca.pem", "-out",
            os.path.join(case, "reply"),
        )  # fmt: skip
        with open(os.path.join(case, "reply"), "rb") as f:
            reply = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *arguments):
        pass


wine = WineModule()
root = pki = ""
builds = {}  # (kind, number) -> OUT


def openssl(*arguments):
    run_openssl(pki, *arguments)


def make_pki() -> None:
    """ca, and the certificates it issues: code (code signing), server (TLS server only),
        expired (code signing, ended in 2020), tsa (time stamping); other.pem, a CA that
        issues othercode (code signing); code.p12, code's certificate and key under PASSWORD, and legacy.p12, the same under
    the older ciphers (RC2 and 3DES) of many PKCS#12 files."""
    for ca in ("ca", "other"):
        make_ca(pki, ca)
    make_leaf(pki, "code", CODE_SIGNING)
    make_leaf(pki, "othercode", CODE_SIGNING, ca="other")
    make_leaf(pki, "server", "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")
    # A stopped clock: one that only starts then would end the certificate a second late.
    make_leaf(pki, "expired", CODE_SIGNING, clock="2020-01-01 00:00:00")
    make_leaf(
        pki, "tsa", "keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n"
    )
    with open(os.path.join(pki, "tsa.cnf"), "w") as f:
        f.write(TSA_CONFIG)
    for name, cipher in (("code.p12", []), ("legacy.p12", ["-legacy"])):
        openssl(
            "pkcs12", "-export", *cipher, "-in", "code.pem", "-inkey", "code.key", "-out",
            name, "-passout", "pass:" + PASSWORD,
        )  # fmt: skip


def key_pair(name: str, key: str = None) -> list:
    return ["--sign-cert", in_pki(name + ".pem"), "--sign-key", in_pki((key or name) + ".key")]


def pkcs12(name: str) -> list:
    return ["--sign-pkcs12", in_pki(name), "--sign-password-env", "SIGN_PASSWORD"]


def in_pki(name: str) -> str:
    return os.path.join(pki, name)


def build(kind: str, number: int = 0, *extra) -> str:
    """OUT of the application in version 1.0 with --msi, signed by `kind` (None: unsigned);
    `number` tells apart builds of the same inputs. Made once."""
    if (kind, number) not in builds:
        out = os.path.join(root, "out-%s-%d" % (kind, number))
        signing = [] if kind is None else key_pair("code") if kind == "pem" else pkcs12(kind)
        done = pack(
            *build_arguments(source, out, "--msi", *signing, *extra),
            env=dict(EPOCH, SIGN_PASSWORD=PASSWORD),
        )
        if done.returncode != 0:
            raise AssertionError("build failed: " + done.stderr)
        builds[kind, number] = out
    return builds[kind, number]


def outputs(out: str) -> list:
    return [os.path.join(out, NAME, name) for name in SIGNED] + [
        os.path.join(out, NAME + "-1.0.0.msi")
    ]


def verify(path: str, ca: str = "ca.pem") -> int:
    return subprocess.run(
        ["osslsigncode", "verify", "-CAfile", in_pki(ca), "-in", path],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        timeout=60,
    ).returncode


def changed_copy(path: str) -> str:
    """A copy of the file with one byte of its middle changed, where the signed content lies."""
    copy = os.path.join(tempfile.mkdtemp(dir=root), os.path.basename(path))
    shutil.copyfile(path, copy)
    with open(copy, "r+b") as f:
        f.seek(os.path.getsize(copy) // 2)
        byte = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([byte[0] ^ 0x01]))
    return copy


def unsigned(path: str) -> bytes:
    target = os.path.join(tempfile.mkdtemp(dir=root), "unsigned")
    subprocess.run(
        ["osslsigncode", "remove-signature", "-in", path, "-out", target],
        check=True,
        stdout=subprocess.DEVNULL,
        timeout=60,
    )
    with open(target, "rb") as f:
        return f.read()


source = ""


def setUpModule():
    global root, pki, source
    root = tempfile.mkdtemp(prefix="zolvane-signing-")
    pki = os.path.join(root, "pki")
    os.makedirs(pki)
    make_pki()
    source = make_sources(root, "1.0")


def tearDownModule():
    wine.close()
    shutil.rmtree(root, ignore_errors=True)


class SigningTest(unittest.TestCase):
    maxDiff = None

    def test_each_signed_file_verifies_against_its_ca_and_fails_with_one_byte_changed(self):
        for kind in ("pem", "code.p12", "legacy.p12"):
            for path in outputs(build(kind)):
                with self.subTest(kind=kind, file=os.path.basename(path)):
                    self.assertEqual(verify(path), 0)
                    self.assertNotEqual(verify(path, ca="other.pem"), 0)  # the chain is checked
                    self.assertNotEqual(verify(changed_copy(path)), 0)

    def test_the_content_under_the_signatures_is_the_unsigned_build(self):
        plain, signed = build(None), build("pem")
        self.assertEqual(
            differences(os.path.join(plain, NAME), os.path.join(signed, NAME)), sorted(SIGNED)
        )
        for name in SIGNED:
            with self.subTest(name):
                with open(os.path.join(plain, NAME, name), "rb") as f:
                    self.assertEqual(unsigned(os.path.join(signed, NAME, name)), f.read())
        # Without a timestamp, under one SOURCE_DATE_EPOCH, a signed build is reproducible:
        # folder, zip and MSI alike.
        again = build("pem", 1)
        self.assertEqual(differences(signed, again), [])

    def test_a_certificate_that_cannot_sign_code_is_one_line_and_nothing_is_written(self):
        rows = [
            ("a certificate without code signing", key_pair("server"), "is not for code signing"),
            ("an expired certificate", key_pair("expired"), "expired on Jan 11 00:00:00 2020 GMT"),
            ("the key of another certificate", key_pair("code", "server"), "is not the key of"),
            (
                "a PKCS#12 file under another password",
                ["--sign-pkcs12", in_pki("code.p12"), "--sign-password-env", "WRONG"],
                "its password is not the one given",
            ),
            (
                "a password variable that is not set",
                ["--sign-pkcs12", in_pki("code.p12"), "--sign-password-env", "UNSET_PASSWORD"],
                "the variable UNSET_PASSWORD is not set",
            ),
            ("a key without its certificate", ["--sign-key", in_pki("code.key")], "go together"),
            (
                "a timestamp of nothing signed",
                ["--timestamp", "http://127.0.0.1:1"],
                "--timestamp needs",
            ),
        ]
        for name, signing, problem in rows:
            with self.subTest(name):
                out = os.path.join(root, "refused")
                done = pack(*build_arguments(source, out, "--msi", *signing), env={"WRONG": "x"})
                assert_refused(self, done, problem)
                self.assertFalse(os.path.exists(out))

    def test_a_timestamp_from_an_rfc3161_server_countersigns_each_file(self):
        write_serial = os.path.join(pki, "tsaserial")
        with open(write_serial, "w") as f:
            f.write("01\n")
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), TimeStamps)
        server.timeout = 30
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        url = "http://127.0.0.1:%d" % server.server_address[1]
        out = build("pem", 2, "--timestamp", url)
        for path in outputs(out):
            with self.subTest(os.path.basename(path)):
                said = subprocess.run(
                    [
                        "osslsigncode",
                        "verify",
                        "-CAfile",
                        in_pki("ca.pem"),
                        "-TSA-CAfile",
                        in_pki("ca.pem"),
                        "-in",
                        path,
                    ],
                    stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT,
                    universal_newlines=True,
                    timeout=60,
                )
                self.assertEqual(said.returncode, 0, said.stdout)
                self.assertIn("Timestamp Server Signature verification: ok", said.stdout)
        # A server that is not there: one line, nothing written.
        server.shutdown()
        server.server_close()
        refused = os.path.join(root, "no-server")
        done = pack(*build_arguments(source, refused, *key_pair("code"), "--timestamp", url))
        assert_refused(self, done, "signing %s.exe: HTTP failure" % NAME)
        self.assertFalse(os.path.exists(refused))

    def test_windows_finds_each_signed_file_intact(self):
        signed = outputs(build("pem"))
        plain = [os.path.join(build(None), NAME, NAME + ".exe"), outputs(build(None))[-1]]
        # Wine finds an MSI's signature but does not check its digest (osslsigncode does,
        # above): only the programs are changed here.
        files = signed + plain + [changed_copy(path) for path in signed[:2]]
        case = wine.case_folder()
        report = os.path.join(case, "trust.json")
        subprocess.run(
            ["wine", READER, win(report)] + [win(path) for path in files],
            env=wine.env,
            check=True,
            timeout=300,
        )
        said = read_json(report)
        expected = [INTACT] * 3 + [NO_SIGNATURE] * 2 + [BAD_DIGEST] * 2
        self.assertEqual([said[win(path)] for path in files], expected)

    def test_the_signed_msi_installs_starts_and_uninstalls(self):
        # The signer writes the MSI's compound file anew: the package must still be whole.
        msi = outputs(build("pem"))[-1]
        users = os.path.join(wine.env["WINEPREFIX"], "drive_c", "users")
        for action in ("/i", "/x"):
            done = wine.msiexec(action, msi)
            self.assertEqual(done.returncode, 0, done.stdout)
            found = glob.glob(os.path.join(users, "*", "AppData", "Local", NAME, NAME + ".exe"))
            if action == "/i":
                (exe,) = found
                report = os.path.join(wine.case_folder(), "report.json")
                self.assertEqual(wine.run_desktop(exe, env={"REPORT": win(report)}), (0, []))
                self.assertEqual(read_json(report)["greeting"], "greeting 1.0")
            else:
                self.assertEqual(found, [])

    def test_a_signed_update_stages_over_an_unsigned_install(self):
        installed = build_app(os.path.join(root, "stage"), "1.0")
        module = os.path.join(root, "another-module.pyd")
        with open(os.environ["ZOLVANE_WINDOWS_MODULE"], "rb") as f:
            data = bytearray(f.read())
        data[1000] ^= 0xFF
        with open(module, "wb") as f:
            f.write(data)
        rows = [
            ("the same update module, signed", [], 0, "greeting.py"),
            (
                "another update module, signed",
                ["--module", module],
                2,
                "the update module lib differs",
            ),
        ]
        for name, extra, status, said in rows:
            with self.subTest(name):
                app = shutil.copytree(installed, os.path.join(tempfile.mkdtemp(dir=root), NAME))
                new = build_app(tempfile.mkdtemp(dir=root), "2.0", *key_pair("code"), *extra)
                done = pack("stage", "--app", app, "--from", new)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(said, done.stdout + done.stderr)
                # The update client decides as the stage does: a new install or none.
                same = fingerprints(app, NAME) == fingerprints(new, NAME)
                self.assertEqual(same, status == 0)

    def test_the_client_takes_an_msi_only_from_the_installed_launchers_signer(self):
        """The signing rule of a whole-application update, read through crypt32 under Wine.
        (A tampered MSI passes WinVerifyTrust under Wine; the feed's hash refuses it.)"""
        from testing.realruntime import RealApp

        signed_exe, _, signed_msi = outputs(build("pem"))
        plain_exe, _, plain_msi = outputs(build(None))
        other_msi = os.path.join(tempfile.mkdtemp(dir=root), "other.msi")
        subprocess.run(
            ["osslsigncode", "sign", "-certs", in_pki("othercode.pem"), "-key",
             in_pki("othercode.key"), "-h", "sha256", "-in", plain_msi, "-out", other_msi],
            check=True, stdout=subprocess.DEVNULL, timeout=60,
        )  # fmt: skip
        # name, the installed launcher, the MSI, what the client says
        rows = [
            ("signed by the installed launcher's signer", signed_exe, signed_msi, "taken"),
            ("unsigned, for a signed install", signed_exe, plain_msi, "the MSI is unsigned"),
            ("signed by another certificate", signed_exe, other_msi, "another certificate"),
            ("unsigned, for an unsigned install", plain_exe, plain_msi, "taken"),
        ]
        case = wine.case_folder()
        table = os.path.join(case, "rows.json")
        with open(table, "w") as f:
            json.dump([[n, win(exe), win(msi)] for n, exe, msi, _ in rows], f)
        app = RealApp(os.path.join(case, "app"), SIGNER_RULE)
        report = os.path.join(case, "report.json")
        arguments = ' "%s" "%s"' % (win(table), win(PACK))
        self.assertEqual(app.run(wine, arguments, env={"REPORT": win(report)}), (0, []))
        said = read_json(report)
        for name, _, _, expected in rows:
            with self.subTest(name):
                self.assertIn(expected, said["rows"][name])
        der = subprocess.run(
            ["openssl", "x509", "-in", in_pki("code.pem"), "-outform", "DER"],
            stdout=subprocess.PIPE, check=True, timeout=60,
        ).stdout  # fmt: skip
        self.assertEqual(said["signer"], der.hex())
        self.assertEqual(said["unsigned"], None)


# Each row of argv[1] (name, installed launcher, MSI) through the client's signing rule,
# with the client of pack/ (argv[2]); the launcher's signer as crypt32 reads it.
SIGNER_RULE = """import json, os, sys
sys.path.insert(0, sys.argv[2])
from zolvane_update import authenticode, installer
from zolvane_update.errors import UpdateError
with open(sys.argv[1], encoding="utf-8") as f:
    rows = json.load(f)
said = {}
for name, launcher, msi in rows:
    try:
        installer.require_signer(msi, launcher)
        said[name] = "taken"
    except UpdateError as error:
        said[name] = str(error)
signer = authenticode.signer(rows[0][1])
unsigned = authenticode.signer(rows[-1][1])
with open(os.environ["REPORT"], "w", encoding="utf-8") as f:
    json.dump({"rows": said, "signer": signer.hex(), "unsigned": unsigned}, f)
"""

if __name__ == "__main__":
    unittest.main()
