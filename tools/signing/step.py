"""The signing step as it runs: the settings; signing, without the network, and checking the
signature as made; the countersignature, from each timestamp authority in turn until one gives one
that Windows would trust; the final copy's checks, at the countersignature's time; and publishing
it. main turns the outcome into the one line and the exit status."""

import getpass
import os
import re
import shlex
import site
import ssl
import sys
import sysconfig
import traceback

from asn1crypto import cms
from cryptography import x509

from signing import Failure, authenticode, osslsigncode, say, settings, stopping
from signing.publication import Publication

USAGE = "usage: tools/sign-windows-exe EXE SIGNED_EXE [CACHE_FILE]"
SIGNING_LIMIT = 300  # seconds for a signature: a token's PIN pad waits on a press


def main(arguments):
    """The run as a whole, its one line and its exit status. Everything it does is inside: a signal
    that lands anywhere, the reading of the arguments and settings included, ends it in one line."""
    publication = None
    try:
        try:
            if len(arguments) not in (2, 3):
                return ended(USAGE, 2, publication)
            exe, output = arguments[:2]
            cache = arguments[2] if len(arguments) == 3 else None
            exported = settings.take_from_environment(os.environ)
            publication = Publication(exe, output)
            line, status = sign_for_release(publication, exe, cache, exported), 0
        except Failure as failure:
            line, status = str(failure), 1
        except OSError as error:  # one that names no file, as a disk's failure, says what failed alone
            where = f"{error.filename}: " if error.filename is not None else ""
            line, status = f"{where}{error.strerror or error}", 1
        except Exception as error:  # a fault of the step's own: its place, never its text, which may hold a secret
            place = own_place(error)
            published = publication is not None and publication.published
            outcome = "the signed copy was published" if published else "nothing was published"
            where = f"{type(error).__name__} in {os.path.basename(place.filename)} line {place.lineno}"
            line = f"failed unexpectedly ({where}); {outcome}"
            status = 1
        return ended(line, status, publication)
    except stopping.Interrupted as interruption:
        return ended(f"stopped by {interruption.signal_name}: nothing was published", interruption.status, publication)


def own_place(error):
    """Where ERROR was raised in the step's own code: the innermost line of its traceback outside
    Python's and the installed packages' libraries, which the line a library failed in would not
    help to find."""
    libraries = {sysconfig.get_paths()[kind] for kind in ("stdlib", "platstdlib", "purelib", "platlib")}
    libraries.update(site.getsitepackages())
    places = traceback.extract_tb(error.__traceback__)
    own = [
        place
        for place in places
        if not place.filename.startswith("<")
        and not any(os.path.abspath(place.filename).startswith(os.path.join(folder, "")) for folder in libraries)
    ]
    return (own or places)[-1]


def ended(line, status, publication):
    """Says LINE, if any, and that an earlier signed copy stays if it could not be withdrawn: the
    run's exit status, STATUS unless a signal came before the run published. A signal that lands
    as the line is written changes no word of it."""
    stopping.settle()
    published = publication is not None and publication.published
    if line and publication and publication.not_withdrawn and not published:
        line = f"{line}; {publication.not_withdrawn}"
    if line:
        say(line)
    return stopping.status(status, published)


def sign_for_release(publication, exe, cache, exported):
    """Signs EXE into the PUBLICATION's output: what the publisher should know of it, if anything.
    A setting that cannot work fails the run like any other failure: an earlier signed copy at the
    output must not pass for this run's."""
    # From taking the output folder to publishing, a signal is held until the run waits, so that
    # it never cuts short taking the folder, a clean-up or a publication half made.
    with stopping.held(), publication.underway() as work:
        # Changes nothing, and may wait on a person or a pipe: a signal ends it at once.
        with stopping.waiting():
            chosen = settings.chosen(exported, settings.read_cache(cache) if cache else {}, cache)
            key = Key(chosen)
            password = password_for(chosen, key)
        signed = sign(exe, chosen, key, password, work)
        copy = read_copy(signed, exe)
        # As made: a certificate that cannot sign never reaches an authority.
        verify(copy, copy.signing_time() or authenticode.now())
        if not chosen.timestamp_urls:
            publication.publish(signed)
            stopping.settle()  # published: a signal from now on changes neither the outcome nor its words
            return f"no timestamp authority ({settings.TIMESTAMP_URL}): the signature will not outlive the certificate"
        stamped, notice = countersign(signed, chosen, work)
        publication.publish(stamped)
        stopping.settle()
    return notice


class Key:
    """The key as osslsigncode is given it: its form's name and the options. A file's form is told
    by its contents, not its name."""

    def __init__(self, chosen):
        self.pem_contents = None  # what a PEM key file holds
        self.needs_password = False  # whether a file's password is wanted, which a person may type
        if chosen.on_a_token:
            chosen.check_readable(settings.PKCS11_MODULE, "PKCS#11 module")
            check_certificate_file(chosen)
            self.name = "the key on the token"
            self.options = ["-pkcs11module", chosen.pkcs11_module, "-certs", chosen.certificate]
            self.options += ["-key", chosen.key.strip()]
            return
        contents = chosen.read_key_file()
        if settings.is_pkcs12(contents):
            self.name = "the PKCS#12 file"
            self.needs_password = True
            self.options = ["-pkcs12", chosen.key]
            if chosen.certificate:  # added to the signature: the chain's intermediates
                check_certificate_file(chosen)
                self.options += ["-ac", chosen.certificate]
            return
        holds_a_certificate = not holds_a_key(contents) and holds_certificates(contents)
        if holds_a_certificate and chosen.certificate and holds_a_key(chosen.read_certificate_file()):
            raise chosen.failure(
                f"the key and the certificate are swapped: '{chosen.key}' ({settings.KEY}) holds a certificate, "
                f"and '{chosen.certificate}' ({settings.CERTIFICATE}) a key",
                settings.KEY,
                settings.CERTIFICATE,
            )
        if holds_a_certificate:
            raise chosen.failure(f"'{chosen.key}' ({settings.KEY}) holds a certificate, not a key", settings.KEY)
        check_certificate_file(chosen)
        self.name = "the PEM key"
        self.pem_contents = contents
        self.needs_password = osslsigncode.is_encrypted(contents)
        self.options = ["-certs", chosen.certificate, "-key", chosen.key]


def check_certificate_file(chosen):
    """That the certificate file can be read and holds certificates in a form osslsigncode reads, not
    a key given in their place: otherwise osslsigncode's failure would be taken for the key's."""
    contents = chosen.read_certificate_file()
    certificates = holds_certificates(contents)
    if holds_a_key(contents) and not certificates:
        raise chosen.failure(
            f"the certificate file '{chosen.certificate}' ({settings.CERTIFICATE}) holds a key, not a certificate",
            settings.CERTIFICATE,
        )
    if not certificates and not holds_a_certificate_bundle(contents):
        pem_bundle = b"-----BEGIN PKCS7-----" in contents
        raise chosen.failure(
            f"the certificate file '{chosen.certificate}' ({settings.CERTIFICATE}) holds no certificate"
            + (
                " but a PKCS#7 bundle in PEM, which osslsigncode does not read: "
                f"`openssl pkcs7 -print_certs -in {shlex.quote(chosen.certificate)}` writes its certificates as it does"
                if pem_bundle
                else " in PEM or DER"
            ),
            settings.CERTIFICATE,
        )


def holds_a_key(contents):
    """Whether a file holding CONTENTS holds a private key, in PEM or in a PKCS#12 structure."""
    return re.search(rb"-----BEGIN [A-Z ]*PRIVATE KEY-----", contents) is not None or settings.is_pkcs12(contents)


def holds_certificates(contents):
    """Whether a file holding CONTENTS holds a certificate, in PEM or DER."""
    if b"-----BEGIN CERTIFICATE-----" in contents:
        return True
    try:
        x509.load_der_x509_certificate(contents)
    except ValueError:
        return False
    return True


def holds_a_certificate_bundle(contents):
    """Whether a file holding CONTENTS holds certificates in a PKCS#7 bundle in DER (.p7b, as a CA
    may give them), which osslsigncode reads too."""
    try:
        bundle = cms.ContentInfo.load(contents, strict=True)
        return bundle["content_type"].native == "signed_data" and bool(bundle["content"]["certificates"])
    except (ValueError, TypeError, KeyError):
        return False


def password_for(chosen, key):
    """The key's password or the token's PIN, if one is given; at a terminal, a file's password
    is asked for there, without echo."""
    if chosen.password is not None:
        return chosen.password
    if chosen.password_file:
        return chosen.read_password_file()
    if at_a_terminal() and key.needs_password:
        try:
            typed = os.fsencode(getpass.getpass(f"Password of {key.name} '{chosen.key}': "))
        except EOFError:  # Ctrl-D: the person gave up typing it
            raise Failure(f"no password was typed for {key.name} '{chosen.key}': the terminal's input ended") from None
        if len(typed) > settings.LONGEST_PASSWORD:
            raise Failure(f"the password typed is longer than {settings.LONGEST_PASSWORD} bytes, which none can be")
        return typed or None
    return None


def sign(exe, chosen, key, password, work):
    """A copy of EXE signed with the chosen KEY, in WORK."""
    at_terminal = at_a_terminal()
    signed = os.path.join(work, "signed.exe")
    description = os.path.splitext(os.path.basename(exe))[0]
    outcome = osslsigncode.run(
        ["sign", *key.options, "-h", "sha256", "-n", description, "-in", exe, "-out", signed],
        SIGNING_LIMIT,
        password,
        # Only a token can still want a person, to type its PIN or press its PIN pad: a file's
        # password was asked for here.
        attached=password is None and at_terminal and chosen.on_a_token,
    )
    if outcome.timed_out:
        raise chosen.failure(
            f"cannot sign with {key.name}: no signature within {SIGNING_LIMIT // 60} minutes", settings.KEY
        )
    osslsigncode.check_not_killed(outcome)
    if not outcome.succeeded:
        cause = osslsigncode.why_signing_failed(
            outcome.messages, chosen.key, password is not None, at_terminal, key.pem_contents
        )
        if cause is None:
            check_room(work, exe)
            cause = osslsigncode.first_message(outcome.messages)
        raise chosen.failure(f"cannot sign with {key.name}: {cause}", settings.KEY)
    return signed


def countersign(signed, chosen, work):
    """The SIGNED copy countersigned by the first authority whose countersignature Windows would
    trust, with the certificates valid at its time: its path, and a notice when that was not the
    first authority."""
    # osslsigncode checks an HTTPS authority's certificate against the system's CAs on its own up to
    # release 2.5 (through curl); from 2.6 on only when it is given them.
    https_options = []
    certificates = ssl.get_default_verify_paths().openssl_cafile
    if any(url.lower().startswith("https:") for url in chosen.timestamp_urls) and os.access(certificates, os.R_OK):
        if osslsigncode.knows_option("-HTTPS-CAfile"):
            https_options = ["-HTTPS-CAfile", certificates]
    failures = []
    for index, url in enumerate(chosen.timestamp_urls):
        stamped = os.path.join(work, f"stamped-{index}.exe")
        outcome = osslsigncode.run(
            ["add", "-ts", url, *https_options, "-h", "sha256", "-in", signed, "-out", stamped],
            chosen.timestamp_limit,
        )
        if outcome.timed_out:
            failures.append(f"{url}: no answer within {chosen.timestamp_limit} s")
            continue
        osslsigncode.check_not_killed(outcome)
        if not outcome.succeeded:
            failures.append(f"{url}: {why_countersigning_failed(outcome.messages, url, chosen, work, signed)}")
            continue
        copy = read_copy(stamped, signed)
        try:
            when = copy.check_countersignature(authenticode.now())
            if when is None:
                raise Failure("it gave no countersignature")
        except Failure as failure:
            failures.append(f"{url}: {failure}")
            continue
        try:
            verify(copy, when)
        except Failure as failure:
            # Not valid at the time this authority gave, but valid now: another authority, whose
            # clock is nearer this machine's, may give a time they were valid at. Not valid now
            # either, no authority can help.
            verify(copy, authenticode.now())
            failures.append(f"{url}: {failure}")
            continue
        return stamped, f"countersigned by {url}, after {'; '.join(failures)}" if failures else None
    raise Failure(f"no timestamp authority countersigned: {'; '.join(failures)}")


def why_countersigning_failed(messages, url, chosen, work, signed):
    """Why the authority at URL gave no countersignature, from osslsigncode's MESSAGES; a full disk
    is no authority's failure, and ends the run."""
    if osslsigncode.redirects(messages):
        target = osslsigncode.where_it_redirects(url, chosen.timestamp_limit)
        if target is None:
            return "it redirects elsewhere, and does not say where"
        return f"it redirects to {target}: name that address instead"
    cause = osslsigncode.why_countersigning_failed(messages)
    if cause is None:
        check_room(work, signed)
    return cause or osslsigncode.first_message(messages)


def at_a_terminal():
    """Whether a person can be asked, at the terminal that is standard input, if there is one."""
    return sys.stdin is not None and sys.stdin.isatty()


def verify(copy, when):
    """That the signed COPY is signed as it must be to be published: its signature signs it, and
    its certificates could sign WHEN it was made."""
    copy.check_signature()
    copy.check_certificates(when)


def read_copy(path, signed_from):
    """The signed copy at PATH, as osslsigncode wrote it from SIGNED_FROM: it says nothing when the
    disk is full."""
    try:
        return authenticode.read(path)
    except FileNotFoundError:
        raise Failure("osslsigncode said it signed, but wrote no signed copy") from None
    except Failure:
        check_room(os.path.dirname(path), signed_from)
        raise


def check_room(work, signed_from):
    """Fails, naming the full disk, when the WORK folder's disk has no room for a signed copy of
    SIGNED_FROM, which is larger: osslsigncode takes it for another failure, or none."""
    free = os.statvfs(work)
    if free.f_bavail * free.f_frsize < os.path.getsize(signed_from):
        raise Failure(
            f"osslsigncode could not write the whole signed copy: the disk holding '{os.path.dirname(work)}' is full"
        )
