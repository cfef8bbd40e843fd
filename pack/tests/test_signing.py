"""Ed25519 through the runtime's libcrypto: the RFC 8032 vectors, `openssl` as a differential
oracle, the keys that are refused, the envelope's binding of the payload type, and the same
results from the real CPython 3.8 for Windows with its own libcrypto-1_1.dll under Wine."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import unittest


import packtest
from testing import prerequisites
from testing.files import write

from zolvane_update import ed25519, envelope

# RFC 8032, section 7.1: secret key, public key, message, signature.
RFC8032 = [
    (
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
        "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
        "",
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
    ),
    (
        "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
        "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
        "72",
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
    ),
    (
        "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
        "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
        "af82",
        "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
    ),
    (
        "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
        "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
        "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad9bef1177331a704",
    ),
]

IDENTITY = bytes.fromhex("01" + "00" * 31)
P = 2**255 - 19

# What the check below prints, run by any interpreter: each vector's public key and
# signature as this module makes them, and what verify answers for good and bad input.
PROBE = """
import json, sys
from zolvane_update import ed25519
out = []
for seed, _, message, signature in json.loads(sys.argv[1] if len(sys.argv) > 1 else open(VECTORS).read()):
    key = ed25519.PrivateKey(bytes.fromhex(seed))
    message = bytes.fromhex(message)
    made = key.sign(message)
    bad = bytearray(made); bad[10] ^= 1
    out.append([key.public.hex(), made.hex(), ed25519.verify(key.public, bytes.fromhex(signature), message),
                ed25519.verify(key.public, bytes(bad), message), ed25519.verify(key.public, made, message + b"x")])
try:
    ed25519.verify(bytes(32), bytes(64), b"")
    out.append("zero key taken")
except ed25519.CryptoError as error:
    out.append(str(error))
open(OUT, "w").write(json.dumps(out))
"""


def expected_probe():
    rows = [[public, signature, True, False, False] for _, public, _, signature in RFC8032]
    return rows + ["the public key %s is a point of small order" % ("00" * 32)]


def openssl(*arguments, data=None):
    return subprocess.run(
        ["openssl"] + list(arguments), input=data, stdout=subprocess.PIPE, check=True, timeout=30
    ).stdout


class SignatureTest(unittest.TestCase):
    def test_rfc8032_vectors(self):
        for seed, public, message, signature in RFC8032:
            with self.subTest(public=public[:8]):
                key = ed25519.PrivateKey(bytes.fromhex(seed))
                self.assertEqual(key.public.hex(), public)
                self.assertEqual(key.sign(bytes.fromhex(message)).hex(), signature)
                self.assertTrue(
                    ed25519.verify(
                        bytes.fromhex(public), bytes.fromhex(signature), bytes.fromhex(message)
                    )
                )
                wrong = bytes.fromhex(message) + b"\0"
                self.assertFalse(
                    ed25519.verify(bytes.fromhex(public), bytes.fromhex(signature), wrong)
                )

    def test_against_openssl(self):
        """Keys openssl made sign here as openssl signs, and each side verifies the other's
        signatures and refuses the other's tampered ones."""
        with tempfile.TemporaryDirectory() as work:
            for size in (1, 64, 4099):  # openssl signs no empty input
                with self.subTest(size=size):
                    pem = os.path.join(work, "k%d.pem" % size)
                    openssl("genpkey", "-algorithm", "ed25519", "-out", pem)
                    with open(pem, "rb") as f:
                        key = ed25519.PrivateKey.from_pem(f.read())
                    public_der = openssl("pkey", "-in", pem, "-pubout", "-outform", "DER")
                    self.assertEqual(public_der[-32:], key.public)
                    message = os.urandom(size)
                    message_file = write(os.path.join(work, "m"), message)
                    theirs = openssl(
                        "pkeyutl", "-sign", "-rawin", "-inkey", pem, "-in", message_file
                    )
                    self.assertEqual(key.sign(message), theirs)
                    self.assertTrue(ed25519.verify(key.public, theirs, message))
                    ours = bytearray(key.sign(message + b"!"))
                    write(os.path.join(work, "m"), message + b"!")
                    signature = write(os.path.join(work, "s"), bytes(ours))
                    self.assertEqual(self._openssl_verifies(pem, message_file, signature), 0)
                    ours[63 if size % 2 else 0] ^= 0x40
                    write(signature, bytes(ours))
                    self.assertNotEqual(self._openssl_verifies(pem, message_file, signature), 0)
                    self.assertFalse(ed25519.verify(key.public, bytes(ours), message + b"!"))

    def _openssl_verifies(self, pem, message, signature):
        return subprocess.run(
            [
                "openssl",
                "pkeyutl",
                "-verify",
                "-rawin",
                "-inkey",
                pem,
                "-in",
                message,
                "-sigfile",
                signature,
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            timeout=30,
        ).returncode

    def test_key_files_are_what_openssl_reads_and_writes(self):
        key = ed25519.PrivateKey.generate()
        public_der = openssl("pkey", "-pubout", "-outform", "DER", data=key.pem())
        self.assertEqual(public_der[-32:], key.public)
        for bad in (
            b"",
            b"-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
            openssl("genpkey", "-algorithm", "x25519"),
        ):
            with self.subTest(bad=bad[:40]):
                with self.assertRaises(ed25519.CryptoError):
                    ed25519.PrivateKey.from_pem(bad)

    def test_refused_keys(self):
        """A signature by the identity "key" that libcrypto itself accepts for any message:
        no such key is ever used. Every small-order point and every non-canonical spelling
        is refused the same way."""
        lib = ed25519.library()
        raw = lib.EVP_PKEY_new_raw_public_key(ed25519.EVP_PKEY_ED25519, None, IDENTITY, 32)
        context = lib.EVP_MD_CTX_new()
        lib.EVP_DigestVerifyInit(context, None, None, None, raw)
        forged = IDENTITY + bytes(32)
        self.assertEqual(lib.EVP_DigestVerify(context, forged, 64, b"any message", 11), 1)
        lib.EVP_MD_CTX_free(context)
        lib.EVP_PKEY_free(raw)

        non_canonical = [
            (P).to_bytes(32, "little"),
            (P + 1).to_bytes(32, "little"),
            ((1 << 255) - 1).to_bytes(32, "little"),
            (1 | 1 << 255).to_bytes(32, "little"),  # the identity with its sign bit set
            (P - 1 | 1 << 255).to_bytes(32, "little"),
        ]
        for key in sorted(ed25519.SMALL_ORDER) + non_canonical + [IDENTITY[:31], IDENTITY + b"\0"]:
            with self.subTest(key=key.hex()):
                with self.assertRaises(ed25519.CryptoError):
                    ed25519.verify(key, forged, b"any message")
        good = ed25519.PrivateKey.generate()
        self.assertIsNone(ed25519.key_problem(good.public))


class EnvelopeTest(unittest.TestCase):
    def setUp(self):
        self.keys = [ed25519.PrivateKey.generate() for _ in range(3)]
        self.ids = {envelope.key_id(k.public): k.public for k in self.keys}

    def test_thresholds_and_type_binding(self):
        payload = b'{"type": "feed", "serial": 3}'
        sealed = envelope.seal(envelope.FEED, payload, self.keys[:2])
        parsed = envelope.Envelope(sealed, envelope.FEED)
        self.assertEqual(parsed.payload, payload)
        parsed.require(self.ids, 2, "release")
        with self.assertRaisesRegex(
            envelope.EnvelopeError, "signed by 2 of the release keys, 3 needed"
        ):
            parsed.require(self.ids, 3, "release")
        # One key's signature written three times counts once.
        document = json.loads(sealed)
        document["signatures"] = [document["signatures"][0]] * 3
        repeated = envelope.Envelope(json.dumps(document).encode(), envelope.FEED)
        self.assertEqual(len(repeated.signers(self.ids)), 1)
        # The same signatures over the same bytes, but declared as another type.
        document = json.loads(sealed)
        document["payloadType"] = envelope.KEYS
        relabelled = json.dumps(document).encode()
        with self.assertRaisesRegex(envelope.EnvelopeError, "its type is .*keys.*, not .*feed"):
            envelope.Envelope(relabelled, envelope.FEED)
        self.assertEqual(envelope.Envelope(relabelled, envelope.KEYS).signers(self.ids), [])
        # A payload changed by one byte under the old signatures.
        document = json.loads(sealed)
        document["payload"] = base64.b64encode(payload.replace(b"3", b"9")).decode()
        self.assertEqual(
            envelope.Envelope(json.dumps(document).encode(), envelope.FEED).signers(self.ids), []
        )

    def test_malformed(self):
        for bad in (
            b"",
            b"[]",
            b"{}",
            b'{"payloadType": "x", "payload": "%%%", "signatures": []}',
            b"\xff",
        ):
            with self.subTest(bad=bad):
                with self.assertRaises(envelope.EnvelopeError):
                    envelope.Envelope(bad, envelope.FEED)


class PosixRuntimesTest(unittest.TestCase):
    """The module as the POSIX runtimes load it, each with the system's libcrypto."""

    def test_each_interpreter(self):
        interpreters = [
            os.path.join(os.environ[name], "bin", "python3")
            for name in ("ZOLVANE_PYTHON38_PREFIX",)
            if os.environ.get(name)
        ] + [os.environ[n] for n in ("ZOLVANE_PYTHON313_EXECUTABLE",) if os.environ.get(n)]
        prerequisites.need(
            "ZOLVANE_PYTHON38_PREFIX or ZOLVANE_PYTHON313_EXECUTABLE, which CTest sets",
            interpreters,
        )
        with tempfile.TemporaryDirectory() as work:
            for python in interpreters:
                with self.subTest(python=python):
                    out = os.path.join(work, "out.json")
                    subprocess.run(
                        [
                            python,
                            "-c",
                            "VECTORS = OUT = None\nOUT = %r\n" % out + PROBE,
                            json.dumps(RFC8032),
                        ],
                        env=dict(os.environ, PYTHONPATH=packtest.PACK),
                        check=True,
                        timeout=60,
                    )
                    with open(out) as f:
                        self.assertEqual(json.load(f), expected_probe())


@prerequisites.needs(
    "the Windows build and the real CPython 3.8 for Windows"
    " (ZOLVANE_WINDOWS_LAUNCHER, ZOLVANE_WINDOWS_RUNTIME)",
    os.environ.get("ZOLVANE_WINDOWS_RUNTIME") and os.environ.get("ZOLVANE_WINDOWS_LAUNCHER"),
)
class WindowsRuntimeTest(unittest.TestCase):
    """The real CPython 3.8 for Windows under Wine, with its own libcrypto-1_1.dll."""

    def test_vectors_under_wine(self):
        from testing.realruntime import RealApp
        from testing.wine import Wine, win

        wine = Wine()
        self.addCleanup(wine.close)
        folder = os.path.join(wine.case_folder(), "app")
        vectors = os.path.join(os.path.dirname(folder), "vectors.json")
        out = os.path.join(os.path.dirname(folder), "out.json")
        with open(vectors, "w") as f:
            json.dump(RFC8032, f)
        script = "VECTORS = %r\nOUT = %r\n" % (win(vectors), win(out)) + PROBE
        script += "open(OUT + '.lib', 'w').write(ed25519.library().path)\n"
        app = RealApp(folder, script)
        shutil.copytree(
            os.path.join(packtest.PACK, "zolvane_update"),
            os.path.join(folder, "site-packages", "zolvane_update"),
        )
        status, boxes = app.run(wine)
        self.assertEqual((status, boxes), (0, []))
        with open(out) as f:
            self.assertEqual(json.load(f), expected_probe())
        with open(out + ".lib") as f:
            self.assertIn("libcrypto-1_1.dll", f.read())


if __name__ == "__main__":
    unittest.main()
