"""A throwaway PKI for TLS tests, made with the `openssl` command line (no prompts, no network).

Keys are EC P-256 without passphrase; certificates are valid for two days. The certificates
carry the extensions that Python's strict X.509 verification (the 3.13 default) insists on.
"""

from __future__ import annotations

import os
import secrets
import subprocess
from dataclasses import dataclass
from pathlib import Path

OPENSSL_BINARY = os.environ.get("VESK_TEST_OPENSSL", "openssl")
VALIDITY_DAYS = "2"
SERVER_NAMES = ("localhost", "127.0.0.1")
_KEY_ARGS = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
_CA_EXTENSIONS = [
    "-addext", "basicConstraints=critical,CA:TRUE",
    "-addext", "keyUsage=critical,keyCertSign,cRLSign",
    "-addext", "subjectKeyIdentifier=hash",
]  # fmt: skip
_LEAF_EXTENSIONS = """\
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = {usage}
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
"""


class PkiError(RuntimeError):
    pass


@dataclass(frozen=True)
class TestPki:
    """PEM files: a CA, a server certificate for localhost/127.0.0.1 and a client certificate
    both signed by it, the certificate of an unrelated CA that signed neither, and a stranger:
    a certificate for localhost/127.0.0.1, good for a server or a client, signed by the
    unrelated CA."""

    __test__ = False  # not a pytest test class

    ca_cert: Path
    server_cert: Path
    server_key: Path
    client_cert: Path
    client_key: Path
    other_ca_cert: Path
    stranger_cert: Path
    stranger_key: Path


def _openssl(*args: str | Path, cwd: Path) -> None:
    result = subprocess.run(
        [OPENSSL_BINARY, *map(str, args)],
        cwd=cwd,
        stdin=subprocess.DEVNULL,
        capture_output=True,
    )
    if result.returncode != 0:
        stderr = result.stderr.decode(errors="replace")
        raise PkiError(f"openssl {args[0]} failed ({result.returncode}):\n{stderr}")


def _make_ca(directory: Path, name: str, common_name: str) -> tuple[Path, Path]:
    cert, key = directory / f"{name}.crt", directory / f"{name}.key"
    _openssl(
        "req", "-x509", *_KEY_ARGS, "-keyout", key, "-out", cert,
        "-days", VALIDITY_DAYS, "-subj", f"/CN={common_name}", *_CA_EXTENSIONS,
        cwd=directory,
    )  # fmt: skip
    return cert, key


def _make_leaf(
    directory: Path, name: str, common_name: str, extensions: str, ca_cert: Path, ca_key: Path
) -> tuple[Path, Path]:
    cert, key, csr = (directory / f"{name}.{suffix}" for suffix in ("crt", "key", "csr"))
    ext_file = directory / f"{name}.ext"
    ext_file.write_text(extensions)
    _openssl(
        "req", "-new", *_KEY_ARGS, "-keyout", key, "-out", csr, "-subj", f"/CN={common_name}",
        cwd=directory,
    )  # fmt: skip
    _openssl(
        "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key,
        "-set_serial", str(secrets.randbits(63)), "-days", VALIDITY_DAYS,
        "-extfile", ext_file, "-out", cert,
        cwd=directory,
    )  # fmt: skip
    csr.unlink()
    ext_file.unlink()
    return cert, key


def make_test_pki(directory: str | Path) -> TestPki:
    """Writes the PKI into `directory` (created if missing) and returns the file paths."""
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    ca_cert, ca_key = _make_ca(directory, "ca", "Vesk Test CA")
    san = ",".join(f"IP:{name}" if name[0].isdigit() else f"DNS:{name}" for name in SERVER_NAMES)
    server_ext = _LEAF_EXTENSIONS.format(usage="serverAuth") + f"subjectAltName = {san}\n"
    server_cert, server_key = _make_leaf(directory, "server", "Vesk Test Server", server_ext, ca_cert, ca_key)
    client_ext = _LEAF_EXTENSIONS.format(usage="clientAuth")
    client_cert, client_key = _make_leaf(directory, "client", "vesk-test-client", client_ext, ca_cert, ca_key)
    other_ca_cert, other_ca_key = _make_ca(directory, "other-ca", "Vesk Unrelated Test CA")
    stranger_ext = _LEAF_EXTENSIONS.format(usage="serverAuth,clientAuth") + f"subjectAltName = {san}\n"
    stranger_cert, stranger_key = _make_leaf(
        directory, "stranger", "Vesk Stranger", stranger_ext, other_ca_cert, other_ca_key
    )
    return TestPki(
        ca_cert=ca_cert,
        server_cert=server_cert,
        server_key=server_key,
        client_cert=client_cert,
        client_key=client_key,
        other_ca_cert=other_ca_cert,
        stranger_cert=stranger_cert,
        stranger_key=stranger_key,
    )
