"""Checks of a signed copy's Authenticode signature, read from its structure rather than from any
tool's display text: that it signs this very file, that its certificates could sign it when it was
made, and that a timestamp authority's countersignature stamps this signature and no other, made
when and by whom Windows would trust it: docs/signing.md's "What is checked before publishing"."""

import hashlib
import struct
from contextlib import contextmanager
from dataclasses import dataclass
from datetime import datetime, timedelta, timezone
from functools import cached_property

from asn1crypto import algos, cms, core, parser, tsp
from asn1crypto import x509 as asn1_x509
from cryptography import x509
from cryptography.exceptions import InvalidSignature, UnsupportedAlgorithm
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import dsa, ec, ed448, ed25519, padding, rsa

from signing import Failure

SPC_INDIRECT_DATA = "1.3.6.1.4.1.311.2.1.4"
TIMESTAMP_TOKEN = "1.3.6.1.4.1.311.3.3.1"  # an RFC 3161 countersignature, as Authenticode carries it
TIMESTAMP_INFO = "1.2.840.113549.1.9.16.1.4"
CODE_SIGNING = "1.3.6.1.5.5.7.3.3"
TIME_STAMPING = "1.3.6.1.5.5.7.3.8"
ANY_EXTENDED_KEY_USAGE = "2.5.29.37.0"
# How far a countersignature's time may be from this machine's clock: a token dated otherwise was
# not made for this request, or comes from an authority whose clock cannot be trusted, and the
# signer's certificate would be judged at a time the authority made up.
CLOCK_TOLERANCE = timedelta(minutes=10)
CLOCK_DIFFERS = "its countersignature is dated {time}, more than {minutes} minutes from this machine's clock ({now})"
# The names OpenSSL gives the usages a publisher meets; any other is shown by its number.
USAGE_NAMES = {
    "1.3.6.1.5.5.7.3.1": "TLS Web Server Authentication",
    "1.3.6.1.5.5.7.3.2": "TLS Web Client Authentication",
    CODE_SIGNING: "Code Signing",
    "1.3.6.1.5.5.7.3.4": "E-mail Protection",
    TIME_STAMPING: "Time Stamping",
    "1.3.6.1.5.5.7.3.9": "OCSP Signing",
    ANY_EXTENDED_KEY_USAGE: "Any Extended Key Usage",
    "1.3.6.1.4.1.311.2.1.21": "Microsoft Individual Code Signing",
    "1.3.6.1.4.1.311.2.1.22": "Microsoft Commercial Code Signing",
}
# The keys whose signatures are checked here, as Windows takes them for code signing; the names of
# others osslsigncode may sign with.
CHECKED_KEYS = (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)
OTHER_KEYS = {dsa.DSAPublicKey: "DSA", ed25519.Ed25519PublicKey: "Ed25519", ed448.Ed448PublicKey: "Ed448"}
HASHES = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}


class SpcAttributeTypeAndOptionalValue(core.Sequence):
    _fields = [("type", core.ObjectIdentifier), ("value", core.Any, {"optional": True})]


class DigestInfo(core.Sequence):
    _fields = [("digest_algorithm", algos.DigestAlgorithm), ("digest", core.OctetString)]


class SpcIndirectDataContent(core.Sequence):
    """What an Authenticode signature signs: above all, the digest of the file."""

    _fields = [("data", SpcAttributeTypeAndOptionalValue), ("message_digest", DigestInfo)]


@dataclass
class SignedCopy:
    data: bytes
    # The file's parts that its Authenticode digest leaves out: the checksum, the certificate
    # table's entry in the header, and the table itself, which ends the file.
    checksum_offset: int
    table_entry_offset: int
    table_offset: int
    signed_data: cms.SignedData

    @property
    def signer_info(self):
        return self.signed_data["signer_infos"][0]

    def check_signature(self):
        """That the signature signs this file, and verifies under its signer's certificate."""
        with _parsing("the signature in the signed copy"):
            content = self.signed_data["encap_content_info"]
            if content["content_type"].dotted != SPC_INDIRECT_DATA:
                raise Failure("the signed copy's signature is not an Authenticode signature")
            indirect_data = SpcIndirectDataContent.load(parser.parse(content["content"].dump())[4])
            digest_info = indirect_data["message_digest"]
            file_digest = _digest(
                digest_info["digest_algorithm"]["algorithm"].native, self.data[: self.checksum_offset]
            )
            file_digest.update(self.data[self.checksum_offset + 4 : self.table_entry_offset])
            file_digest.update(self.data[self.table_entry_offset + 8 : self.table_offset])
            if file_digest.digest() != digest_info["digest"].native:
                raise Failure("the signature in the signed copy is not the copy's: its digest differs")
            signer = _signer_certificate(self.signed_data, self.certificates)
            if signer is not None and not isinstance(signer.public_key(), CHECKED_KEYS):
                kind = next((name for key, name in OTHER_KEYS.items() if isinstance(signer.public_key(), key)), "")
                raise Failure(
                    f"the signing certificate '{_name(signer)}' holds a {kind or 'kind of'} key that is not checked "
                    "here: sign with an RSA or ECDSA key"
                )
            # Authenticode signs the content without its tag and length.
            problem = _signer_problem(self.signed_data, indirect_data.contents, self.certificates)
        if problem:
            raise Failure(f"the signature in the signed copy does not verify: {problem}")

    @cached_property
    def certificates(self):
        """The certificates the signature carries."""
        with _parsing("the certificates in the signed copy"):
            return _certificates(self.signed_data)

    def check_countersignature(self, now):
        """When a timestamp authority countersigned, once its token is found to stamp this very
        signature, under the authority's own signature, by a certificate for time stamping that was
        valid then, with a chain Windows would build from the certificates the token carries, within
        CLOCK_TOLERANCE of NOW; None without a countersignature. A failure here is the authority's."""
        tokens = [
            value
            for attribute in self.signer_info["unsigned_attrs"] or []
            if attribute["type"].dotted == TIMESTAMP_TOKEN
            for value in attribute["values"]
        ]
        if not tokens:
            return None
        with _parsing("its countersignature"):
            token = cms.ContentInfo.load(tokens[-1].dump())["content"]
            content = token["encap_content_info"]
            if content["content_type"].dotted != TIMESTAMP_INFO:
                raise Failure("its countersignature is not a timestamp")
            info = tsp.TSTInfo.load(content["content"].contents)
            imprint = info["message_imprint"]
            stamped = _digest(imprint["hash_algorithm"]["algorithm"].native, self.signer_info["signature"].native)
            if stamped.digest() != imprint["hashed_message"].native:
                raise Failure("its countersignature does not match the signature")
            certificates = _certificates(token)
            problem = _signer_problem(token, content["content"].contents, certificates)
            if problem:
                raise Failure(f"its countersignature does not verify: {problem}")
            when = info["gen_time"].native
            if when.tzinfo is None:
                raise Failure("its countersignature's time is not in UTC")
            if abs(when - now) > CLOCK_TOLERANCE:
                minutes = CLOCK_TOLERANCE.seconds // 60
                raise Failure(CLOCK_DIFFERS.format(time=_when(when), minutes=minutes, now=_when(now)))
            _check_chain(_signer_certificate(token, certificates), certificates, when, AUTHORITY)
        return when

    def signing_time(self):
        """When the signature says it was made, if it says."""
        for attribute in self.signer_info["signed_attrs"]:
            if attribute["type"].native == "signing_time":
                return attribute["values"][0].native
        return None

    def check_certificates(self, when):
        """That the signer's certificate was valid WHEN and allows code signing, with a chain
        Windows would build from the certificates the signature carries (_check_chain)."""
        certificates = self.certificates
        with _parsing("the certificates in the signed copy"):
            signer = _signer_certificate(self.signed_data, certificates)
            if signer is None:
                raise Failure("the signature in the signed copy carries no certificate for its signer")
            _check_chain(signer, certificates, when, SIGNER)


def read(path):
    """The signed copy at PATH, its signature parsed; a copy that is cut short or malformed fails."""
    with open(path, "rb") as file:
        data = file.read()
    optional_header, table_entry, table_offset, table_size = _layout(data)
    if table_size == 0:
        raise Failure("the signed copy holds no signature")
    if table_offset + table_size != len(data):
        raise Failure("the signed copy is cut short: its signature does not end the file")
    if table_size < 8:
        raise Failure("the signed copy's certificate table holds no Authenticode signature")
    length, revision, kind = struct.unpack_from("<IHH", data, table_offset)
    if revision != 0x0200 or kind != 2 or not 8 < length <= table_size:
        raise Failure("the signed copy's certificate table holds no Authenticode signature")
    with _parsing("the signature in the signed copy"):
        signed_data = cms.ContentInfo.load(data[table_offset + 8 : table_offset + length])["content"]
        signer_info = signed_data["signer_infos"][0]
        for part in ("sid", "digest_algorithm", "signature_algorithm", "signature"):
            signer_info[part].native
        for attribute in signer_info["signed_attrs"]:
            attribute["type"].dotted
    return SignedCopy(data, optional_header + 64, table_entry, table_offset, signed_data)


def is_windows_program(file):
    """Whether the open FILE is a Windows program: an MS-DOS header that leads to a PE signature."""
    file.seek(0)
    header = file.read(0x40)
    if len(header) < 0x40 or header[:2] != b"MZ":
        return False
    file.seek(struct.unpack_from("<I", header, 0x3C)[0])
    return file.read(4) == b"PE\0\0"


def carries_signature(file):
    """Whether the open FILE, a Windows program, carries a signature in its certificate table,
    whether or not it verifies."""
    file.seek(0)
    header = file.read(0x40)
    if len(header) < 0x40:
        return False
    file.seek(0)  # no more than the headers, up to the certificate table's entry: a program may be huge
    headers = file.read(struct.unpack_from("<I", header, 0x3C)[0] + 24 + 108 + 4 + 5 * 8)
    try:
        return _layout(headers)[3] != 0
    except Failure:
        return False


def _layout(data):
    """Where the Windows program DATA has its optional header and its certificate table's entry,
    and where that entry says the table is and how long: 0 long without one."""
    try:
        (header,) = struct.unpack_from("<I", data, 0x3C)
        if data[header : header + 4] != b"PE\0\0":
            raise Failure("the signed copy is not a Windows program")
        optional_header = header + 24
        (magic,) = struct.unpack_from("<H", data, optional_header)
        # PE32 and PE32+ headers differ in where the data directories start, and how many there are.
        count_offset = optional_header + {0x10B: 92, 0x20B: 108}[magic]
        (directories,) = struct.unpack_from("<I", data, count_offset)
        table_entry = count_offset + 4 + 4 * 8  # the certificate table's, the fifth data directory
        table_offset, table_size = struct.unpack_from("<II", data, table_entry) if directories > 4 else (0, 0)
    except (struct.error, KeyError):
        raise Failure("the signed copy is cut short, or is not a Windows program") from None
    return optional_header, table_entry, table_offset, table_size


@contextmanager
def _parsing(what):
    """Turns a failure to parse WHAT into one a publisher reads."""
    try:
        yield
    except (ValueError, TypeError, KeyError, IndexError, AttributeError, x509.DuplicateExtension, UnsupportedAlgorithm):
        raise Failure(f"{what} is malformed") from None


def _digest(algorithm, data):
    return hashlib.new(_hash(algorithm).name, data)


def _hash(algorithm):
    """The hash named ALGORITHM, as asn1crypto names it."""
    if algorithm not in HASHES:
        raise Failure(f"the signature uses the digest {algorithm}, which is not checked here")
    return HASHES[algorithm]()


def _certificates(signed_data):
    return [
        x509.load_der_x509_certificate(choice.chosen.dump())
        for choice in signed_data["certificates"] or []
        if choice.name == "certificate"
    ]


@dataclass(frozen=True)
class Role:
    """What the certificate that signs is for: the extended key USAGE it needs, which one of its
    chain may have, or any; NEEDS_USAGE, it needs it named, rather than no extended key usage too."""

    usage: str
    needs_usage: bool


SIGNER = Role(CODE_SIGNING, needs_usage=False)
AUTHORITY = Role(TIME_STAMPING, needs_usage=True)

# The lines that say why Windows refuses a certificate, each whole, for the signer's certificate and
# for a timestamp authority's, then for one of their chains: {name} is the certificate's, {time}
# when it starts or stops being valid, {usages} the extended key usages it has.
NOT_YET_VALID = {
    SIGNER: "the signing certificate '{name}' is not valid until {time}, and Windows refuses a signature made before then",  # noqa: E501
    AUTHORITY: "its countersignature's certificate '{name}' is not valid until {time}, and Windows refuses a countersignature made before then",  # noqa: E501
}
EXPIRED = {
    SIGNER: "the signing certificate '{name}' expired on {time}, and Windows refuses a signature made after that",
    AUTHORITY: "its countersignature's certificate '{name}' expired on {time}, and Windows refuses a countersignature made after that",  # noqa: E501
}
NOT_FOR_USAGE = {
    SIGNER: "the signing certificate '{name}' is not for code signing ({usages}), and Windows refuses its signature",
    AUTHORITY: "its countersignature's certificate '{name}' is not for time stamping ({usages}), and Windows refuses it",  # noqa: E501
}
CHAIN_NOT_YET_VALID = {
    SIGNER: "the certificate '{name}' of the signing certificate's chain is not valid until {time}, and Windows refuses a signature made before then",  # noqa: E501
    AUTHORITY: "the certificate '{name}' of its countersignature's chain is not valid until {time}, and Windows refuses a countersignature made before then",  # noqa: E501
}
CHAIN_EXPIRED = {
    SIGNER: "the certificate '{name}' of the signing certificate's chain expired on {time}, and Windows refuses a signature made after that",  # noqa: E501
    AUTHORITY: "the certificate '{name}' of its countersignature's chain expired on {time}, and Windows refuses a countersignature made after that",  # noqa: E501
}
CHAIN_NOT_FOR_USAGE = {
    SIGNER: "the certificate '{name}' of the signing certificate's chain is not for code signing ({usages}), and Windows refuses its signature",  # noqa: E501
    AUTHORITY: "the certificate '{name}' of its countersignature's chain is not for time stamping ({usages}), and Windows refuses it",  # noqa: E501
}
# Whichever the role: a certificate named as the issuer of the one before it, whose key did not sign
# it, is not its issuer at all; one that did sign it, but is no certificate authority's, Windows
# refuses as an issuer.
NOT_SIGNED_BY = "the certificate '{name}' is not signed by '{issuer}'"
NOT_AN_AUTHORITY = "the certificate '{name}' is not a certificate authority's (by its basic constraints or key usage), and Windows refuses the certificates it signs"  # noqa: E501


def _check_chain(leaf, certificates, when, role):
    """That LEAF, the certificate that signs, was valid WHEN and is for what its ROLE needs, and
    that the chain Windows would build for it from the CERTIFICATES carried holds.

    Windows builds a chain from what the signature carries and what it trusts, through whichever
    issuer verifies; a carried certificate it does not need plays no part. Each certificate past
    LEAF in such a path is a certificate authority's, from which the rest of the path, up to a root
    it trusts, is Windows' to find; so only LEAF's own issuer can stop the path, where the
    signature carries one: then one of those named so must have signed LEAF and be valid for its
    place (_issuer_problem). Failing that, the line names the best of them, whatever the order they
    come in: one that signed LEAF, and of those, the latest issue (_best_first)."""
    problem = _time_problem(leaf, when, NOT_YET_VALID[role], EXPIRED[role])
    if problem:
        raise Failure(problem)
    usages = _extended_key_usage(leaf)
    if (usages is None and role.needs_usage) or (usages is not None and role.usage not in usages):
        raise Failure(NOT_FOR_USAGE[role].format(name=_name(leaf), usages=_usages_named(usages)))
    # A root signs itself; a certificate that only bears its issuer's name, signed by another key, is
    # not one, and Windows looks for that issuer as for any other.
    if leaf.issuer == leaf.subject and _signs(leaf, leaf):
        return
    named = [each for each in certificates if each.subject == leaf.issuer and each != leaf]
    if not named:
        return
    issuers = _best_first(issuer for issuer in named if _signs(issuer, leaf))
    if not issuers:
        raise Failure(NOT_SIGNED_BY.format(name=_name(leaf), issuer=_name(_best_first(named)[0])))
    problems = [_issuer_problem(issuer, when, role) for issuer in issuers]
    if None not in problems:
        raise Failure(problems[0])


def _issuer_problem(issuer, when, role):
    """Why Windows would refuse ISSUER as the issuer of a certificate for ROLE at the time WHEN, or
    None: it must be a certificate authority's unless it is a root (self-signed), valid then, and
    for the usage, for any, or without extended key usage."""
    if issuer.issuer != issuer.subject and not _is_authority(issuer):
        return NOT_AN_AUTHORITY.format(name=_name(issuer))
    problem = _time_problem(issuer, when, CHAIN_NOT_YET_VALID[role], CHAIN_EXPIRED[role])
    if problem:
        return problem
    usages = _extended_key_usage(issuer)
    if usages is not None and not {role.usage, ANY_EXTENDED_KEY_USAGE} & set(usages):
        return CHAIN_NOT_FOR_USAGE[role].format(name=_name(issuer), usages=_usages_named(usages))
    return None


def _best_first(issuers):
    """ISSUERS, the latest issue first: the one valid until last, then from last; any left alike,
    by their bytes, so that the order a signature carries them in changes nothing."""

    def issue(issuer):
        not_before, not_after = _validity(issuer)
        return not_after, not_before, issuer.public_bytes(serialization.Encoding.DER)

    return sorted(issuers, key=issue, reverse=True)


def _is_authority(certificate):
    """Whether CERTIFICATE may sign certificates: its basic constraints say it is an authority's, and
    its key usage, where it has one, allows it."""
    try:
        constraints = certificate.extensions.get_extension_for_class(x509.BasicConstraints).value
    except x509.ExtensionNotFound:
        return False
    try:
        usage = certificate.extensions.get_extension_for_class(x509.KeyUsage).value
    except x509.ExtensionNotFound:
        return constraints.ca
    return constraints.ca and usage.key_cert_sign


def _signer_certificate(signed_data, certificates):
    """The certificate SIGNED_DATA's signer names, or None."""
    signer = signed_data["signer_infos"][0]["sid"]
    for certificate in certificates:
        if signer.name == "issuer_and_serial_number":
            named = signer.chosen
            if (
                certificate.serial_number == named["serial_number"].native
                and certificate.issuer.public_bytes() == named["issuer"].dump()
            ):
                return certificate
        else:
            try:
                key_identifier = certificate.extensions.get_extension_for_class(x509.SubjectKeyIdentifier)
            except x509.ExtensionNotFound:
                continue
            if key_identifier.value.digest == signer.native:
                return certificate
    return None


def _signer_problem(signed_data, content, certificates):
    """What is wrong with SIGNED_DATA's signature over CONTENT, made by one of the CERTIFICATES it
    carries, or None when it verifies."""
    signer_info = signed_data["signer_infos"][0]
    certificate = _signer_certificate(signed_data, certificates)
    if certificate is None:
        return "it carries no certificate for its signer"
    algorithm = signer_info["digest_algorithm"]["algorithm"].native
    signed = content
    if signer_info["signed_attrs"]:
        digests = [
            attribute["values"][0].native
            for attribute in signer_info["signed_attrs"]
            if attribute["type"].native == "message_digest"
        ]
        if digests != [_digest(algorithm, content).digest()]:
            return "the digest it signs is not that of what it stamps or signs"
        # The attributes are signed as a SET OF, not under the implicit tag they travel with.
        signed = b"\x31" + signer_info["signed_attrs"].dump()[1:]
    signature_algorithm = signer_info["signature_algorithm"]
    if not _verifies(certificate.public_key(), signer_info["signature"].native, signed, signature_algorithm, algorithm):
        return f"its signature does not verify under the certificate '{_name(certificate)}'"
    return None


def _signs(issuer, certificate):
    """Whether ISSUER's key signed CERTIFICATE. Its signature's algorithm is read with asn1crypto,
    which knows RSA-PSS's parameters where the cryptography of Debian 12 does not."""
    der = certificate.public_bytes(serialization.Encoding.DER)
    algorithm = asn1_x509.Certificate.load(der)["signature_algorithm"]
    return _verifies(issuer.public_key(), certificate.signature, certificate.tbs_certificate_bytes, algorithm)


def _verifies(public_key, signature, data, algorithm, digest=None):
    """Whether SIGNATURE over DATA verifies under PUBLIC_KEY, made as ALGORITHM (asn1crypto's
    SignedDigestAlgorithm) says, with the hash DIGEST where ALGORITHM names none, as a SignerInfo's
    "rsaEncryption" does not."""
    try:
        if algorithm.signature_algo == "rsassa_pss":
            parameters = algorithm["parameters"]
            hash_algorithm = _hash(parameters["hash_algorithm"]["algorithm"].native)
            mask = _hash(parameters["mask_gen_algorithm"]["parameters"]["algorithm"].native)
            scheme = padding.PSS(mgf=padding.MGF1(mask), salt_length=parameters["salt_length"].native)
        else:
            hash_algorithm = _hash(digest or _hash_named_by(algorithm))
            scheme = padding.PKCS1v15()
        if isinstance(public_key, rsa.RSAPublicKey):
            public_key.verify(signature, data, scheme, hash_algorithm)
        elif isinstance(public_key, ec.EllipticCurvePublicKey):
            public_key.verify(signature, data, ec.ECDSA(hash_algorithm))
        else:
            return False
    except InvalidSignature:
        return False
    return True


def _validity(certificate):
    """When CERTIFICATE starts and stops being valid, as times in UTC."""
    if hasattr(certificate, "not_valid_before_utc"):  # cryptography 42 on; the naive ones warn there
        return certificate.not_valid_before_utc, certificate.not_valid_after_utc
    return (
        certificate.not_valid_before.replace(tzinfo=timezone.utc),
        certificate.not_valid_after.replace(tzinfo=timezone.utc),
    )


def _extended_key_usage(certificate):
    """CERTIFICATE's extended key usages by number, or None when it has none: then any usage."""
    try:
        usage = certificate.extensions.get_extension_for_class(x509.ExtendedKeyUsage)
    except x509.ExtensionNotFound:
        return None
    return [identifier.dotted_string for identifier in usage.value]


def _hash_named_by(algorithm):
    try:
        return algorithm.hash_algo
    except ValueError:  # an algorithm asn1crypto does not know
        raise Failure(f"the signature uses {algorithm['algorithm'].dotted}, which is not checked here") from None


def _time_problem(certificate, when, not_yet_valid, expired):
    """Why CERTIFICATE was not valid WHEN, in the line NOT_YET_VALID or EXPIRED, or None."""
    not_before, not_after = _validity(certificate)
    if when < not_before:
        return not_yet_valid.format(name=_name(certificate), time=_when(not_before))
    if when > not_after:
        return expired.format(name=_name(certificate), time=_when(not_after))
    return None


def _usages_named(usages):
    if usages is None:
        return "it has no extended key usage"
    return "its extended key usage: " + ", ".join(USAGE_NAMES.get(usage, usage) for usage in usages)


def _name(certificate):
    return certificate.subject.rfc4514_string()


def _when(moment):
    return moment.strftime("%Y-%m-%d %H:%M:%S UTC")


def now():
    return datetime.now(timezone.utc)
