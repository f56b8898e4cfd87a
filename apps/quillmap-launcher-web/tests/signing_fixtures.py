"""Throwaway signing material for the signing tests, written as PEM files into a folder: keys, a
chain root -> intermediate -> publisher, certificates that Windows would refuse, and timestamp
tokens made here, as an authority that cannot be trusted would make them."""

import hashlib
import os
import subprocess
from datetime import datetime, timedelta, timezone

from asn1crypto import algos, cms, core, tsp
from asn1crypto.pem import armor as pem_armor
from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

CODE_SIGNING = [ExtendedKeyUsageOID.CODE_SIGNING]
SERVER_AUTHENTICATION = [ExtendedKeyUsageOID.SERVER_AUTH]
MICROSOFT_INDIVIDUAL_CODE_SIGNING = [x509.ObjectIdentifier("1.3.6.1.4.1.311.2.1.21")]
TIME_STAMPING = [ExtendedKeyUsageOID.TIME_STAMPING]
ANY_EXTENDED_KEY_USAGE = [x509.ObjectIdentifier("2.5.29.37.0")]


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
        serial=None,
        signs_certificates=True,
    ):
        """The certificate NAME for COMMON_NAME, on the key KEY (NAME's own unless given), issued by
        the certificate ISSUER (self-signed without one), valid from now+START to now+END, with the
        extended key USAGES (none for None); an AUTHORITY issues certificates, as its key usage says
        unless SIGNS_CERTIFICATES is False. Its SERIAL number is random unless given: osslsigncode
        sorts the certificates a signature carries by their bytes, and between two of one length
        issued by one name, the serial number is the first of them to differ."""
        now = datetime.now(timezone.utc)
        self.key_names[name] = key or name
        public_key = self.key(key or name).public_key()
        subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(self.certificates[issuer].subject if issuer else subject)
            .public_key(public_key)
            .serial_number(serial or x509.random_serial_number())
            .not_valid_before(now + start)
            .not_valid_after(now + end)
            .add_extension(x509.BasicConstraints(ca=authority, path_length=None), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
        )
        if authority:
            usage = dict(key_cert_sign=signs_certificates, crl_sign=True, digital_signature=False)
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

    def rsa_pss_certificate(self, name, common_name, issuer, key=None):
        """The certificate NAME for COMMON_NAME, signed by ISSUER with RSA-PSS, on the key KEY, or
        on an RSA-PSS key of its own without one. OpenSSL makes it: the cryptography of Debian 12
        can do neither."""
        if key is None:
            key = name
            subprocess.run(
                ["openssl", "genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:2048"]
                + ["-out", self.path(f"{name}-key.pem")],
                check=True,
                capture_output=True,
                timeout=60,
            )
        else:
            self.key(key)
        self.key_names[name] = key
        request, extensions = self.path(f"{name}.csr"), self.path(f"{name}.cnf")
        with open(extensions, "w") as file:
            file.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n")
            file.write("extendedKeyUsage=codeSigning\n")
        openssl = dict(check=True, capture_output=True, timeout=60)
        subprocess.run(
            ["openssl", "req", "-new", "-key", self.path(f"{key}-key.pem"), "-subj", f"/CN={common_name}"]
            + ["-out", request],
            **openssl,
        )
        subprocess.run(
            ["openssl", "x509", "-req", "-in", request, "-CA", self.path(f"{issuer}.pem")]
            + ["-CAkey", self.path(f"{self.key_names[issuer]}-key.pem"), "-set_serial", "7", "-days", "2"]
            + ["-extfile", extensions, "-sha256", "-sigopt", "rsa_padding_mode:pss"]
            # A mask generation hash and a salt other than the signature's hash and its length, as
            # the parameters allow: a check that takes them for granted fails.
            + ["-sigopt", "rsa_mgf1_md:sha384", "-sigopt", "rsa_pss_saltlen:20"] + ["-out", self.path(f"{name}.pem")],
            **openssl,
        )
        with open(self.path(f"{name}.pem"), "rb") as file:
            self.certificates[name] = x509.load_pem_x509_certificate(file.read())
        return self.certificates[name]

    def with_usage_twice(self, name, of, issuer):
        """The certificate NAME: OF's, with its extended key usage twice, signed again by ISSUER, as
        no sound certificate authority would make it and the cryptography package does not read."""
        certificate = asn1_x509.Certificate.load(self.certificates[of].public_bytes(serialization.Encoding.DER))
        extensions = certificate["tbs_certificate"]["extensions"]
        usage = next(each for each in extensions if each["extn_id"].native == "extended_key_usage")
        extensions.append(asn1_x509.Extension.load(usage.dump()))
        to_sign = certificate["tbs_certificate"].dump(force=True)
        signature = self.key(self.key_names[issuer]).sign(to_sign, padding.PKCS1v15(), hashes.SHA256())
        certificate = asn1_x509.Certificate(
            {
                "tbs_certificate": certificate["tbs_certificate"],
                "signature_algorithm": certificate["signature_algorithm"],
                "signature_value": signature,
            }
        )
        self._write(f"{name}.pem", pem_armor("CERTIFICATE", certificate.dump()))
        self.key_names[name] = self.key_names[of]
        self._write(f"{name}-key.pem", read(self.path(f"{self.key_names[of]}-key.pem")))
        return certificate

    def chain(self, name, *names):
        """A PEM file NAME holding the certificates NAMES, in order: its path."""
        self._write(name, b"".join(self.certificates[each].public_bytes(serialization.Encoding.PEM) for each in names))
        return self.path(name)

    def _write(self, name, data):
        with open(self.path(name), "wb") as file:
            file.write(data)


def timestamp_reply(
    query, certificate, key, when=None, tampered=False, local_time=False, chain=(), status="granted", status_text=()
):
    """An RFC 3161 reply that grants QUERY (a DER TimeStampReq) a token signed by KEY under
    CERTIFICATE, which it carries with the certificates CHAIN in that order, dated WHEN (now);
    TAMPERED, its serial number is changed after it was signed; LOCAL_TIME, its time is written
    without the "Z" that makes it UTC. The reply's STATUS (a PKIStatus that comes with a token, as
    "granted_with_mods" does too) comes with the lines STATUS_TEXT."""
    request = tsp.TimeStampReq.load(query)
    when = when or datetime.now(timezone.utc)

    def info_at(moment):
        time = core.GeneralizedTime(moment.replace(microsecond=0))
        if local_time:
            time = core.GeneralizedTime.load(b"\x18\x0e" + time.dump()[2:-1])
        fields = {
            "version": "v1",
            "policy": "1.2.3.4.1",
            "message_imprint": request["message_imprint"],
            "serial_number": x509.random_serial_number(),
            "gen_time": time,
        }
        if request["nonce"].native is not None:
            fields["nonce"] = request["nonce"].native
        return tsp.TSTInfo(fields).dump()

    info = info_at(when)
    attributes = cms.CMSAttributes(
        [
            {"type": "content_type", "values": ["tst_info"]},
            {"type": "message_digest", "values": [hashlib.sha256(info).digest()]},
        ]
    )
    signature = key.sign(attributes.dump(), padding.PKCS1v15(), hashes.SHA256())
    if tampered:
        info = info_at(when)
    certificate = asn1_x509.Certificate.load(certificate.public_bytes(serialization.Encoding.DER))
    signed_data = cms.SignedData(
        {
            "version": "v3",
            "digest_algorithms": [algos.DigestAlgorithm({"algorithm": "sha256"})],
            "encap_content_info": {"content_type": "tst_info", "content": core.ParsableOctetString(info)},
            "certificates": [
                certificate,
                *(asn1_x509.Certificate.load(each.public_bytes(serialization.Encoding.DER)) for each in chain),
            ],
            "signer_infos": [
                {
                    "version": "v1",
                    "sid": cms.SignerIdentifier(
                        {
                            "issuer_and_serial_number": {
                                "issuer": certificate.issuer,
                                "serial_number": certificate.serial_number,
                            }
                        }
                    ),
                    "digest_algorithm": {"algorithm": "sha256"},
                    "signed_attrs": attributes,
                    "signature_algorithm": {"algorithm": "rsassa_pkcs1v15"},
                    "signature": signature,
                }
            ],
        }
    )
    token = cms.ContentInfo({"content_type": "signed_data", "content": signed_data})
    status_info = {"status": status, **({"status_string": list(status_text)} if status_text else {})}
    return tsp.TimeStampResp({"status": status_info, "time_stamp_token": token}).dump()


def read(path):
    with open(path, "rb") as file:
        return file.read()
