"""The exceptions of the qvl package.

Every failure to read a document is one of these, or an OSError for a file
that cannot be opened or written, or a ValueError for a request that makes
no sense. QvlError is both a ValueError and an OSError (as io's
UnsupportedOperation is): the document's bytes are wrong, and the file
cannot be read as an image, so ``except OSError`` catches a damaged QVL
through Pillow as it catches a truncated PNG, while ``except
qvl.DamagedDocument`` still tells it from a missing file. The message is the host library's one line: it names the file and
what is wrong, such as ``x.qvl: damaged document: layer 2: the mask header
says 60x59, the pixels are 60x60``.
"""


class QvlError(ValueError, OSError):
    """A QVL document could not be read as asked (a ValueError and an
    OSError; its errno is None).

    The base of NotAQvlDocument, DamagedDocument and LimitExceeded; raised
    itself for what fits none of them, such as a layer that stores no
    picture (bit counts 0 to 7).
    """


class NotAQvlDocument(QvlError):
    """The input is not a QVL document: the module does not recognise it."""


class DamagedDocument(QvlError):
    """A QVL document that cannot be read as it claims: cut short, or with
    sizes and offsets that the file does not back."""


class LimitExceeded(QvlError):
    """Reading the document would cost more than a limit allows.

    The limits are the memory limit (``max_memory=``, else ``QVL_MAX_MEMORY``,
    else 2 GiB), the pixel limit for full-size canvas work (``max_pixels=``,
    else ``QVL_MAX_PIXELS``, else 16384 x 16384), and the rule that the
    layers read together store no more than the file holds.
    """


class QvlWarning(UserWarning):
    """Something was left out, such as a layer that no picture can show."""
