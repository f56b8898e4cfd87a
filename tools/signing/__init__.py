"""The parts of tools/sign-windows-exe, which signs the Windows exe for release: its settings
(settings), osslsigncode's runs and what its messages mean (osslsigncode), the checks of a signed
copy (authenticode), and the output folder a signed copy is published into (release)."""


class Failure(Exception):
    """Why the step cannot go on, in the publisher's words: it becomes the step's one line."""
