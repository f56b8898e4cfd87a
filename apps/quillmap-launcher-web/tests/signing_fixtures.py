"""Throwaway signing material for the signing tests, written as PEM files into a folder: keys, a
chain root -> intermediate -> publisher, and certificates that Windows would refuse."""

import os
from datetime import datetime, timedelta, timezone

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CODE_SIGNING = [ExtendedKeyUsageOID.CODE_SIGNING]
SERVER_AUTHENTICATION = [ExtendedKeyUsageOID.SERVER_AUTH]
MICROSOFT_INDIVIDUAL_CODE_SIGNING = [x509.ObjectIdentifier("1.3.6.1.4.1.311.2.1.21")]
TIME_STAMPING = [ExtendedKeyUsageOID.TIME_STAMPING]


class Material:
    """Keys and certificates in FOLDER: NAME-key.pem and NAME.pem."""

    def __init__(self, folder):
        self.folder = folder
        self.keys = {}
        self.certificates = {}
        self.key_names = {}

    def path(self, name):
        return os.path.join(self.folder, name)

    def key(self, name):
        """The key NAME, made on first use."""
        if name not in self.keys:
            self.keys[name] = rsa.generate_private_key(public_exponent=65537, key_size=2048)
            self._write(
                f"{name}-key.pem",
                self.keys[name].private_bytes(
                    serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
                ),
            )
        return self.keys[name]

    def certificate(
        self,
        name,
        common_name,
        issuer=None,
        key=None,
        usages=CODE_SIGNING,
        authority=False,
        start=timedelta(days=-1),
        end=timedelta(days=2),
        critical_usages=False,
    ):
        """The certificate NAME for COMMON_NAME, on the key KEY (NAME's own unless given), issued by
        the certificate ISSUER (self-signed without one), valid from now+START to now+END, with the
        extended key USAGES (none for None); an AUTHORITY issues certificates."""
        now = datetime.now(timezone.utc)
        self.key_names[name] = key or name
        public_key = self.key(key or name).public_key()
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(self.certificates[issuer].subject if issuer else subject)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now + start)
            .not_valid_after(now + end)
            .add_extension(x509.BasicConstraints(ca=authority, path_length=None), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
        )
        if authority:
            usage = dict(key_cert_sign=True, crl_sign=True, digital_signature=False)
        else:
            usage = dict(key_cert_sign=False, crl_sign=False, digital_signature=True)
        builder = builder.add_extension(
            x509.KeyUsage(
                content_commitment=False,
                key_encipherment=False,
                data_encipherment=False,
                key_agreement=False,
                encipher_only=False,
                decipher_only=False,
                **usage,
            ),
            critical=True,
        )
        if usages is not None:
            builder = builder.add_extension(x509.ExtendedKeyUsage(usages), critical=critical_usages)
        certificate = builder.sign(self.key(self.key_names[issuer or name]), hashes.SHA256())
        self.certificates[name] = certificate
        self._write(f"{name}.pem", certificate.public_bytes(serialization.Encoding.PEM))
        return certificate

    def chain(self, name, *names):
        """A PEM file NAME holding the certificates NAMES, in order: its path."""
        self._write(name, b"".join(self.certificates[each].public_bytes(serialization.Encoding.PEM) for each in names))
        return self.path(name)

    def _write(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)
