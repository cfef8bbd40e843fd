"""Authenticode on Windows, through the system's own crypt32 and wintrust: the certificate
that signed a file, and whether WinVerifyTrust accepts the file's signature and chain.
Windows only (ctypes.windll); the client imports it only there."""
import ctypes
from ctypes import wintypes
from typing import Optional

from .errors import UpdateError

crypt32 = ctypes.WinDLL("crypt32", use_last_error=True)
wintrust = ctypes.WinDLL("wintrust", use_last_error=True)

CERT_QUERY_OBJECT_FILE = 1
CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED = 1 << 10
CERT_QUERY_FORMAT_FLAG_BINARY = 1 << 1
CMSG_SIGNER_CERT_INFO_PARAM = 7
ENCODING = 0x00000001 | 0x00010000  # X509_ASN_ENCODING | PKCS_7_ASN_ENCODING
CERT_FIND_SUBJECT_CERT = 11 << 16
CRYPT_E_NO_MATCH = 0x80092009  # the file carries no embedded signature


class CERT_CONTEXT(ctypes.Structure):
    _fields_ = [
        ("dwCertEncodingType", wintypes.DWORD),
        ("pbCertEncoded", ctypes.POINTER(ctypes.c_ubyte)),
        ("cbCertEncoded", wintypes.DWORD),
        ("pCertInfo", ctypes.c_void_p),
        ("hCertStore", ctypes.c_void_p),
    ]


class GUID(ctypes.Structure):
    _fields_ = [
        ("Data1", wintypes.DWORD),
        ("Data2", wintypes.WORD),
        ("Data3", wintypes.WORD),
        ("Data4", ctypes.c_ubyte * 8),
    ]


class WINTRUST_FILE_INFO(ctypes.Structure):
    _fields_ = [
        ("cbStruct", wintypes.DWORD),
        ("pcwszFilePath", wintypes.LPCWSTR),
        ("hFile", wintypes.HANDLE),
        ("pgKnownSubject", ctypes.POINTER(GUID)),
    ]


class WINTRUST_DATA(ctypes.Structure):
    _fields_ = [
        ("cbStruct", wintypes.DWORD),
        ("pPolicyCallbackData", ctypes.c_void_p),
        ("pSIPClientData", ctypes.c_void_p),
        ("dwUIChoice", wintypes.DWORD),
        ("fdwRevocationChecks", wintypes.DWORD),
        ("dwUnionChoice", wintypes.DWORD),
        ("pFile", ctypes.POINTER(WINTRUST_FILE_INFO)),
        ("dwStateAction", wintypes.DWORD),
        ("hWVTStateData", wintypes.HANDLE),
        ("pwszURLReference", wintypes.LPWSTR),
        ("dwProvFlags", wintypes.DWORD),
        ("dwUIContext", wintypes.DWORD),
        ("pSignatureSettings", ctypes.c_void_p),
    ]


# {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
GENERIC_VERIFY_V2 = GUID(
    0x00AAC56B, 0xCD44, 0x11D0, (ctypes.c_ubyte * 8)(0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE)
)
WTD_UI_NONE, WTD_REVOKE_NONE, WTD_CHOICE_FILE = 2, 0, 1
WTD_STATEACTION_VERIFY, WTD_STATEACTION_CLOSE = 1, 2
# No revocation lookup and no fetch of anything: the check runs offline, in the background.
WTD_REVOCATION_CHECK_NONE, WTD_CACHE_ONLY_URL_RETRIEVAL = 0x10, 0x1000

crypt32.CryptQueryObject.argtypes = [
    wintypes.DWORD, ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD, wintypes.DWORD,
    ctypes.POINTER(wintypes.DWORD), ctypes.POINTER(wintypes.DWORD),
    ctypes.POINTER(wintypes.DWORD), ctypes.POINTER(ctypes.c_void_p),
    ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p,
]  # fmt: skip
crypt32.CryptQueryObject.restype = wintypes.BOOL
crypt32.CryptMsgGetParam.argtypes = [
    ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p,
    ctypes.POINTER(wintypes.DWORD),
]  # fmt: skip
crypt32.CryptMsgGetParam.restype = wintypes.BOOL
crypt32.CertFindCertificateInStore.argtypes = [
    ctypes.c_void_p, wintypes.DWORD, wintypes.DWORD, wintypes.DWORD, ctypes.c_void_p,
    ctypes.c_void_p,
]  # fmt: skip
crypt32.CertFindCertificateInStore.restype = ctypes.POINTER(CERT_CONTEXT)
crypt32.CertFreeCertificateContext.argtypes = [ctypes.POINTER(CERT_CONTEXT)]
crypt32.CertCloseStore.argtypes = [ctypes.c_void_p, wintypes.DWORD]
crypt32.CryptMsgClose.argtypes = [ctypes.c_void_p]
wintrust.WinVerifyTrust.argtypes = [wintypes.HANDLE, ctypes.POINTER(GUID), ctypes.c_void_p]
wintrust.WinVerifyTrust.restype = ctypes.c_long


def _failure(what: str, path: str) -> UpdateError:
    code = ctypes.get_last_error() & 0xFFFFFFFF
    return UpdateError("%s of %s failed (0x%08X)" % (what, path, code))


def signer(path: str) -> Optional[bytes]:
    """The DER bytes of the certificate that signed `path`, or None when it is unsigned."""
    store, message = ctypes.c_void_p(), ctypes.c_void_p()
    encoding, kind, form = wintypes.DWORD(), wintypes.DWORD(), wintypes.DWORD()
    wide = ctypes.create_unicode_buffer(path)
    if not crypt32.CryptQueryObject(
        CERT_QUERY_OBJECT_FILE, ctypes.cast(wide, ctypes.c_void_p),
        CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED, CERT_QUERY_FORMAT_FLAG_BINARY, 0,
        ctypes.byref(encoding), ctypes.byref(kind), ctypes.byref(form),
        ctypes.byref(store), ctypes.byref(message), None,
    ):  # fmt: skip
        if ctypes.get_last_error() & 0xFFFFFFFF == CRYPT_E_NO_MATCH:
            return None
        raise _failure("reading the signature", path)
    try:
        size = wintypes.DWORD()
        if not crypt32.CryptMsgGetParam(
            message, CMSG_SIGNER_CERT_INFO_PARAM, 0, None, ctypes.byref(size)
        ):
            raise _failure("reading the signer", path)
        info = ctypes.create_string_buffer(size.value)
        if not crypt32.CryptMsgGetParam(
            message, CMSG_SIGNER_CERT_INFO_PARAM, 0, info, ctypes.byref(size)
        ):
            raise _failure("reading the signer", path)
        found = crypt32.CertFindCertificateInStore(
            store, ENCODING, 0, CERT_FIND_SUBJECT_CERT, info, None
        )
        if not found:
            raise _failure("finding the signer's certificate", path)
        try:
            context = found.contents
            return ctypes.string_at(context.pbCertEncoded, context.cbCertEncoded)
        finally:
            crypt32.CertFreeCertificateContext(found)
    finally:
        crypt32.CryptMsgClose(message)
        crypt32.CertCloseStore(store, 0)


def verify_trust(path: str) -> int:
    """WinVerifyTrust's answer for the file's signature and chain: 0 when it trusts them."""
    file_info = WINTRUST_FILE_INFO(ctypes.sizeof(WINTRUST_FILE_INFO), path, None, None)
    data = WINTRUST_DATA()
    data.cbStruct = ctypes.sizeof(WINTRUST_DATA)
    data.dwUIChoice = WTD_UI_NONE
    data.fdwRevocationChecks = WTD_REVOKE_NONE
    data.dwUnionChoice = WTD_CHOICE_FILE
    data.pFile = ctypes.pointer(file_info)
    data.dwStateAction = WTD_STATEACTION_VERIFY
    data.dwProvFlags = WTD_REVOCATION_CHECK_NONE | WTD_CACHE_ONLY_URL_RETRIEVAL
    window = wintypes.HANDLE(-1)  # INVALID_HANDLE_VALUE: no window, no prompt
    status = wintrust.WinVerifyTrust(window, ctypes.byref(GENERIC_VERIFY_V2), ctypes.byref(data))
    data.dwStateAction = WTD_STATEACTION_CLOSE
    wintrust.WinVerifyTrust(window, ctypes.byref(GENERIC_VERIFY_V2), ctypes.byref(data))
    return status & 0xFFFFFFFF
