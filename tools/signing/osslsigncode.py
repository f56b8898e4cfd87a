"""osslsigncode, which signs and countersigns: runs of it, each bounded in time and detached from
the terminal unless a person must type there, and what its messages say went wrong."""

import ctypes
import http.client
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import urllib.parse
from dataclasses import dataclass

from signing import Failure, stopping
from signing.settings import HOW_TO_GIVE_PASSWORD, KEY

COMMAND = "osslsigncode"
STOP_GRACE = 5  # seconds a stopped osslsigncode is given to end before it is killed
PR_SET_PDEATHSIG = 1  # prctl(2): the signal a process gets when the one that started it ends
LIBC = ctypes.CDLL(None, use_errno=True)

# Lines that say nothing of what went wrong: progress, prompts, its closing word, advice.
NOISE = re.compile(
    r"\s*|Failed|Succeeded|Engine \".*\" set\.|PE checksum.*|Connecting to .*|HTTPS-CAfile: .*"
    r"|Enter .*:\s*|Use the \"-t\" option .*|RFC 3161 timestamping failed|Unable to set unauthenticated attributes"
)
# A line of OpenSSL's error queue: ...:error:CODE:LIBRARY:FUNCTION:REASON:FILE:LINE:DATA
OPENSSL_ERROR = re.compile(r"[0-9A-F]+:error:[0-9A-F]+:[^:]*:[^:]*:([^:]*):.*")
# What an authority's answer means by each status RFC 3161 gives it (PKIStatus) but "granted", the
# only one osslsigncode takes: for any other it prints the number, then the authority's text, a
# line each. REASON is that text, or else "status N".
AUTHORITY_STATUSES = {
    1: "it countersigned only with modifications to what was asked, which osslsigncode does not take ({reason})",
    2: "it refused to countersign ({reason})",
    3: "it has not countersigned yet, and asks to be asked again later ({reason})",
    4: "it warns that its certificate is about to be revoked ({reason})",
    5: "it says that its certificate has been revoked ({reason})",
}
# Why osslsigncode, run by the step, may have been ended by a signal it did not send it.
KILLED_BY = {
    "SIGXFSZ": "it wrote a file larger than the limit on the size of files (ulimit -f)",
    "SIGKILL": "someone else, or the system short of memory, killed it",
}
UNKNOWN_STATUS = "it answered with a status no timestamp authority gives ({reason})"


@dataclass(frozen=True)
class Outcome:
    timed_out: bool
    status: int | None
    messages: str

    @property
    def succeeded(self):
        return not self.timed_out and self.status == 0


def run(arguments, limit, password=None, attached=False):
    """osslsigncode with ARGUMENTS, stopped after LIMIT seconds. PASSWORD reaches it through a pipe
    it reads as a file (-readpass), and again on its standard input, where a key that needs its PIN
    for every signature is asked for it once more; never on a command line. ATTACHED, it shares the
    terminal so that a token can ask a person there; otherwise it runs in a session of its own,
    where nothing can wait on a terminal. It starts with the stopping signals at their default, as
    the step's own handler leaves them at exec, but those the step was started ignoring."""
    command = [COMMAND, *arguments]
    pipes = []  # the password's, closed here once osslsigncode holds them
    if password is None:
        standard_input = None if attached else subprocess.DEVNULL
    else:
        pipes = [_pipe_holding(password), _pipe_holding(password.rstrip(b"\r\n") + b"\n")]
        command += ["-readpass", f"/dev/fd/{pipes[0]}"]
        standard_input = pipes[1]
    process = None
    try:
        stopping.check()  # a signal held already ends the run before osslsigncode starts
        with stopping.held():  # started whole, then stopped at once if a signal came meanwhile
            process = subprocess.Popen(
                command,
                stdin=standard_input,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                pass_fds=pipes[:1],
                start_new_session=not attached,
                preexec_fn=_ending_with(os.getpid()),
            )
        with stopping.waiting():
            output, _ = process.communicate(timeout=limit)
    except subprocess.TimeoutExpired:
        _stop(process, attached)
        return Outcome(True, None, process.communicate()[0].decode(errors="replace"))
    except BaseException:
        if process:
            _stop(process, attached)
            process.stdout.close()
        raise
    finally:
        for pipe in pipes:
            os.close(pipe)
    return Outcome(False, process.returncode, output.decode(errors="replace"))


def _ending_with(step):
    """What osslsigncode does first, in its own process: to be killed when the STEP's process ends,
    however it ends. In a session of its own, no signal to the step's process group reaches it, and
    a SIGKILL of the step's would leave it waiting on an authority without end."""

    def end_with_the_step():
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != step:  # the step ended before it could be told
            os._exit(1)

    return end_with_the_step


def _pipe_holding(data):
    """The reading end of a pipe that holds DATA and then ends. DATA, a password, is far shorter
    than a pipe's buffer; the write could not wait on a reader even if it were not."""
    reading, writing = os.pipe()
    try:
        os.set_blocking(writing, False)
        written = os.write(writing, data)
    except BlockingIOError:
        written = 0
    finally:
        os.close(writing)
    if written != len(data):
        os.close(reading)
        raise Failure("the password does not fit in the pipe it is passed through")
    return reading


def _stop(process, attached):
    """Ends PROCESS, and in its own session everything it started, and waits for it."""

    def send(signal_number):
        try:
            if attached:
                process.send_signal(signal_number)
            else:
                os.killpg(process.pid, signal_number)
        except ProcessLookupError:
            pass

    send(signal.SIGTERM)
    try:
        process.wait(STOP_GRACE)
    except subprocess.TimeoutExpired:
        send(signal.SIGKILL)
        process.wait()


def check_not_killed(outcome):
    """Fails when osslsigncode was ended by a signal the step did not send: by a limit on the size of
    files (SIGXFSZ), by the system short of memory, by someone else. It said nothing, and neither
    the key nor an authority is to blame."""
    if outcome.status is not None and outcome.status < 0:
        name = signal.Signals(-outcome.status).name
        why = KILLED_BY.get(name)
        raise Failure(f"osslsigncode was ended by {name}" + (f": {why}" if why else ""))


def knows_option(option):
    """Whether this osslsigncode knows OPTION, as its help lists them."""
    outcome = run(["--help"], 10)
    return option in outcome.messages


def first_message(messages):
    """What osslsigncode said went wrong, in one line, when nothing here knows its words: its first
    message of its own, or else the reason OpenSSL gave."""
    lines = messages.splitlines()
    for line in lines:
        if not NOISE.fullmatch(line) and not OPENSSL_ERROR.fullmatch(line):
            return line.strip()
    for line in lines:
        match = OPENSSL_ERROR.fullmatch(line)
        if match:
            return match[1]
    return "osslsigncode failed without saying why"


def why_signing_failed(messages, key, password_given, at_terminal, pem_contents=None):
    """The cause of a failed signing with KEY, from osslsigncode's MESSAGES, or None when nothing
    here knows them; PEM_CONTENTS is what a PEM key file holds."""

    def said(*words):
        return any(word in messages for word in words)

    if said("No PIN code was entered", "UI_process failed"):
        if at_terminal:
            return "no PIN was entered"
        return f"no PIN was given, and without a terminal nothing can ask for one: {HOW_TO_GIVE_PASSWORD}"
    if said("Multiple matching slots"):
        return "several tokens match the URI: name one in it (token=, serial=)"
    if said("not a valid PKCS#11 URI"):
        return f"the token's library does not accept the URI '{key}'"
    if said("PIN incorrect", "PIN_INCORRECT"):
        return "the token refused the PIN"
    if said("PIN locked", "PIN_LOCKED"):
        return "the token's PIN is locked"
    if re.search(r"Unable to load .*module", messages):
        return "the PKCS#11 module could not be loaded"
    if said("private key was not found"):
        return "the token has no such key"
    if said("mac verify failure", "Failed to parse PKCS#12"):
        if password_given:
            return "the PKCS#12 file's password is wrong"
        return f"the PKCS#12 file needs its password: {HOW_TO_GIVE_PASSWORD}"
    # OpenSSL's PKCS#7, which Authenticode signatures are, signs with RSA (PKCS#1 v1.5) or ECDSA
    # keys; with another type, such as an RSA-PSS key, it fails, and osslsigncode takes that for
    # a key that does not match its certificate.
    if said("signing not supported for this key type"):
        return "the key is of a type Authenticode cannot sign with (an RSA-PSS key, say): give an RSA or ECDSA key"
    if said("key values mismatch", "consistency of a private key"):
        return "the key does not match the certificate"
    if said("Failed to decode private key file") and pem_contents is not None:
        return why_the_key_did_not_load(key, pem_contents, password_given)
    return None


def is_encrypted(contents):
    """Whether the PEM key file holding CONTENTS needs a password."""
    return b"-----BEGIN ENCRYPTED PRIVATE KEY-----" in contents or b"Proc-Type: 4,ENCRYPTED" in contents


def why_the_key_did_not_load(key, contents, password_given):
    """Why the PEM key file KEY, holding CONTENTS, did not load: osslsigncode asks "Wrong
    password?" of every such file."""
    if is_encrypted(contents):
        if password_given:
            return "the key's password is wrong"
        return f"the key is encrypted and no password was given: {HOW_TO_GIVE_PASSWORD}"
    if re.search(rb"-----BEGIN [A-Z ]*PRIVATE KEY-----", contents):
        return f"the key in '{key}' ({KEY}) cannot be read"
    if password_given:
        return f"'{key}' ({KEY}) holds no key, or its password is wrong"
    return f"'{key}' ({KEY}) holds no key, or one encrypted with a password that was not given"


def why_countersigning_failed(messages):
    """The cause of a failed countersignature, from osslsigncode's MESSAGES, or None when nothing
    here knows them: releases before 2.6 speak through curl, later ones through OpenSSL's HTTP
    client. A redirect is found apart (redirects)."""
    answer = re.search(r"^Timestamping failed: status ([0-9]+)$", messages, re.MULTILINE)
    if answer:
        status = int(answer[1])
        reason = "; ".join(_authoritys_text(messages[answer.end() :])) or f"status {status}"
        return AUTHORITY_STATUSES.get(status, UNKNOWN_STATUS).format(reason=reason)
    if "Connection refused" in messages:
        return "connection refused"
    if "Couldn't connect to server" in messages:
        return "could not connect"
    if re.search(r"Name or service not known|Couldn't resolve host|Temporary failure in name resolution", messages):
        return "its host name is unknown"
    if re.search(r"certificate verify failed|SSL peer certificate|SSL certificate problem", messages):
        return "its TLS certificate is not trusted"
    status = re.search(r"(?:code=|HTTP status )([0-9]+)", messages)
    if status and status[1] != "200":
        return f"HTTP status {status[1]}, not a timestamp"
    if status or re.search(r"unexpected content type|Failed to convert timestamp reply", messages):
        return "its reply is not a timestamp"
    return None


def _authoritys_text(lines):
    """The lines of text an authority gave with its status, which osslsigncode prints, a line each,
    after the status and before its own words that end the attempt."""
    text = []
    for line in lines.splitlines():
        if line.startswith("Failed to convert timestamp reply") or OPENSSL_ERROR.fullmatch(line):
            break
        if not NOISE.fullmatch(line):
            text.append(line.strip().rstrip("."))
    return text


def redirects(messages):
    """Whether osslsigncode's MESSAGES say that the authority answered with a redirect, which it
    does not follow: OpenSSL's HTTP client takes 301 and 302 for one, and names no other 3xx."""
    status = re.search(r"(?:code=|HTTP status )(3[0-9][0-9])\b", messages)
    return bool(status) or "redirection not enabled" in messages


def where_it_redirects(url, limit):
    """Where the timestamp authority at URL redirects to, asked once more here without following it,
    since osslsigncode does not say: the address, or None if it gives none within LIMIT seconds in
    all. The asking runs apart, so that an authority that answers a byte at a time is given LIMIT
    for its whole answer, not for each byte; once it is over, its connection is cut."""
    parts = urllib.parse.urlsplit(url if "//" in url else "http://" + url)
    if parts.scheme.lower() == "https":
        connection = http.client.HTTPSConnection(
            parts.hostname, parts.port, timeout=limit, context=ssl.create_default_context()
        )
    else:
        connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=limit)
    answer = {}

    def ask():
        try:
            target = urllib.parse.urlunsplit(("", "", parts.path or "/", parts.query, ""))
            connection.request("POST", target, body=b"", headers={"Content-Type": "application/timestamp-query"})
            response = connection.getresponse()
            answer.update(status=response.status, location=response.getheader("Location"))
        except (OSError, http.client.HTTPException, ValueError):
            pass

    asking = threading.Thread(target=ask, daemon=True)
    try:
        asking.start()
        with stopping.waiting():
            asking.join(limit)
    finally:
        if connection.sock is not None:
            try:
                connection.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        asking.join(1)  # a connection still being made is left to its daemon thread, which it ends
        connection.close()
    if not 300 <= answer.get("status", 0) < 400 or not answer.get("location"):
        return None
    return urllib.parse.urljoin(url, answer["location"])
