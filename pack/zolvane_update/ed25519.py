"""Ed25519 signatures through the OpenSSL libcrypto that the runtime already ships for `ssl`
and `hashlib`: the standard library has no signature API, and no curve arithmetic is done
here. Keys are checked before OpenSSL sees them, since plain verification accepts some keys
that no honest signer has (below)."""
import base64
import ctypes
import ctypes.util
import os
import sys

EVP_PKEY_ED25519 = 1087  # NID_ED25519, the same in OpenSSL 1.1.1 and 3
KEY_SIZE = 32
SIGNATURE_SIZE = 64
# The PKCS#8 wrapping of an Ed25519 private key as `openssl genpkey -algorithm ed25519`
# writes it: this fixed prefix, then the 32-byte seed.
PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
PEM_BEGIN, PEM_END = "-----BEGIN PRIVATE KEY-----", "-----END PRIVATE KEY-----"

# The curve's field prime: an encoded y at or above it is not canonical.
_P = 2**255 - 19
# The canonical encodings of the eight points of small order. A signature by such a "key"
# can be made without any secret (with the identity as key, R = identity and S = 0 verify
# for every message), so no such key is ever trusted.
SMALL_ORDER = frozenset(
    bytes.fromhex(h)
    for h in (
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0000000000000000000000000000000000000000000000000000000000000080",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
        "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
        "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
    )
)


class CryptoError(Exception):
    """No usable libcrypto, a key that is refused, or a key file that cannot be read."""


def key_problem(key: bytes):
    """Why a public key is refused, or None: the wrong size, an encoding that is not
    canonical (y at or above the prime, or a sign bit on a point whose x is 0), or a point
    of small order."""
    if len(key) != KEY_SIZE:
        return "a public key is %d bytes, not %d" % (len(key), KEY_SIZE)
    y = int.from_bytes(key, "little") & ((1 << 255) - 1)
    if y >= _P or (key[31] & 0x80 and y in (1, _P - 1)):
        return "the public key %s is not canonically encoded" % key.hex()
    if key in SMALL_ORDER:
        return "the public key %s is a point of small order" % key.hex()
    return None


class _Library:
    """The libcrypto functions used here, with their prototypes declared: a wrong one would
    crash the process instead of raising."""

    def __init__(self, cdll, path: str):
        self.path = path
        v, p, i, s = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_size_t
        sp = ctypes.POINTER(ctypes.c_size_t)
        for name, restype, argtypes in (
            ("EVP_PKEY_new_raw_public_key", v, [i, v, p, s]),
            ("EVP_PKEY_new_raw_private_key", v, [i, v, p, s]),
            ("EVP_PKEY_get_raw_public_key", i, [v, p, sp]),
            ("EVP_PKEY_free", None, [v]),
            ("EVP_MD_CTX_new", v, []),
            ("EVP_MD_CTX_free", None, [v]),
            ("EVP_DigestVerifyInit", i, [v, v, v, v, v]),
            ("EVP_DigestVerify", i, [v, p, s, p, s]),
            ("EVP_DigestSignInit", i, [v, v, v, v, v]),
            ("EVP_DigestSign", i, [v, p, sp, p, s]),
        ):
            function = getattr(cdll, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)


_library = None


def _candidates() -> list:
    """The runtime's own libcrypto first: on Windows the DLL beside `_hashlib` (3.8 to 3.10
    ship 1.1, later ones 3); on POSIX the system's, which `_ssl` and `_hashlib` link."""
    if os.name == "nt":
        try:
            import _hashlib

            places = [os.path.dirname(_hashlib.__file__)]
        except (ImportError, AttributeError):
            places = []
        places += [os.path.join(sys.base_prefix, "DLLs"), sys.base_prefix]
        names = (
            "libcrypto-3.dll",
            "libcrypto-3-x64.dll",
            "libcrypto-1_1.dll",
            "libcrypto-1_1-x64.dll",
        )
        return [os.path.join(place, name) for place in places for name in names]
    found = ctypes.util.find_library("crypto")
    return ["libcrypto.so.3", "libcrypto.so.1.1", "libcrypto.3.dylib"] + ([found] if found else [])


def library() -> _Library:
    """The loaded libcrypto; CryptoError with one line when there is none with Ed25519."""
    global _library
    if _library is None:
        tried = []
        for candidate in _candidates():
            if os.path.isabs(candidate) and not os.path.isfile(candidate):
                continue
            try:
                _library = _Library(ctypes.CDLL(candidate), candidate)
                break
            except (OSError, AttributeError) as error:
                tried.append("%s (%s)" % (candidate, error))
        else:
            raise CryptoError(
                "no OpenSSL libcrypto with Ed25519 found%s"
                % (": " + "; ".join(tried) if tried else "")
            )
    return _library


def verify(public_key: bytes, signature: bytes, message: bytes) -> bool:
    """Whether `signature` is public_key's Ed25519 signature of `message`. A refused key is
    a CryptoError, not a False: it is a fault in the trusted keys, not in what was fetched."""
    problem = key_problem(public_key)
    if problem:
        raise CryptoError(problem)
    if len(signature) != SIGNATURE_SIZE:
        return False
    lib = library()
    key = lib.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, None, public_key, KEY_SIZE)
    if not key:
        raise CryptoError("libcrypto refused the public key %s" % public_key.hex())
    context = lib.EVP_MD_CTX_new()
    try:
        if not context or lib.EVP_DigestVerifyInit(context, None, None, None, key) != 1:
            raise CryptoError("libcrypto could not set up an Ed25519 verification")
        return lib.EVP_DigestVerify(context, signature, SIGNATURE_SIZE, message, len(message)) == 1
    finally:
        lib.EVP_MD_CTX_free(context)
        lib.EVP_PKEY_free(key)


class PrivateKey:
    """An Ed25519 private key, known by its 32-byte seed."""

    def __init__(self, seed: bytes):
        if len(seed) != KEY_SIZE:
            raise CryptoError("an Ed25519 private key is %d bytes, not %d" % (len(seed), KEY_SIZE))
        self.seed = seed
        lib = library()
        key = lib.EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, None, seed, KEY_SIZE)
        if not key:
            raise CryptoError("libcrypto refused the private key")
        try:
            public = ctypes.create_string_buffer(KEY_SIZE)
            size = ctypes.c_size_t(KEY_SIZE)
            if lib.EVP_PKEY_get_raw_public_key(key, public, ctypes.byref(size)) != 1:
                raise CryptoError("libcrypto gave no public key")
            self.public = public.raw[: size.value]
        finally:
            lib.EVP_PKEY_free(key)

    @classmethod
    def generate(cls) -> "PrivateKey":
        return cls(os.urandom(KEY_SIZE))

    def sign(self, message: bytes) -> bytes:
        lib = library()
        key = lib.EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, None, self.seed, KEY_SIZE)
        context = lib.EVP_MD_CTX_new()
        try:
            if (
                not key
                or not context
                or lib.EVP_DigestSignInit(context, None, None, None, key) != 1
            ):
                raise CryptoError("libcrypto could not set up an Ed25519 signature")
            signature = ctypes.create_string_buffer(SIGNATURE_SIZE)
            size = ctypes.c_size_t(SIGNATURE_SIZE)
            if (
                lib.EVP_DigestSign(context, signature, ctypes.byref(size), message, len(message))
                != 1
            ):
                raise CryptoError("libcrypto could not sign")
            return signature.raw[: size.value]
        finally:
            lib.EVP_MD_CTX_free(context)
            lib.EVP_PKEY_free(key)

    def pem(self) -> bytes:
        """PKCS#8 PEM, as `openssl genpkey -algorithm ed25519` writes it."""
        body = base64.b64encode(PKCS8_PREFIX + self.seed).decode("ascii")
        return ("%s\n%s\n%s\n" % (PEM_BEGIN, body, PEM_END)).encode("ascii")

    @classmethod
    def from_pem(cls, data: bytes, name: str = "the key") -> "PrivateKey":
        text = data.decode("ascii", "replace").strip()
        if not (text.startswith(PEM_BEGIN) and text.endswith(PEM_END)):
            raise CryptoError("%s is not a PKCS#8 PEM private key" % name)
        try:
            der = base64.b64decode(text[len(PEM_BEGIN) : -len(PEM_END)], validate=False)
        except ValueError:
            der = b""
        if len(der) != len(PKCS8_PREFIX) + KEY_SIZE or not der.startswith(PKCS8_PREFIX):
            raise CryptoError("%s is not an Ed25519 private key" % name)
        return cls(der[len(PKCS8_PREFIX) :])
