"""Checks mavo-edge-gpu-helper reports on the CPU, as ``mavo-edge-verify`` does, in process.

A coordinator issues a seed with :func:`new_seed`, has a machine run
``mavo-edge-gpu-helper --seed <seed> --units <units> --json`` and checks the line it printed with
:func:`check_report`. The work runs in ``libmavo_edge_verify.so.0`` beside this file, called
through ctypes, which releases the GIL for each call: Python threads check reports in parallel.

Reports and seeds are ``str`` or any bytes-like object (``bytes``, ``bytearray``, ``memoryview``);
another type raises :class:`TypeError`. Unit and thread counts are integers. For any input, the
functions raise only :class:`ReportError` (for a report), :class:`ValueError` (for a refused seed
or count) or :class:`TypeError`, and every exception survives :mod:`pickle`, as process pools
need.

Texts that come from the report (``gpu_name``, ``gpu_uuid``) are decoded from UTF-8 with the
``surrogateescape`` error handler: a byte that is not part of valid UTF-8 becomes a lone surrogate
(U+DC80 to U+DCFF), and ``text.encode("utf-8", "surrogateescape")`` gives the report's bytes back.
A ``str`` report is encoded the same way.
"""

# Imported under private names: the module's namespace is its API, __all__ and __version__.
import ctypes as _ctypes
import operator as _operator
import re as _re
import secrets as _secrets
from dataclasses import dataclass as _dataclass
from pathlib import Path as _Path
from typing import Any as _Any, Dict as _Dict, Optional as _Optional, Tuple as _Tuple, Union as _Union

__all__ = [
    "MAX_REPORT_BYTES",
    "MAX_THREADS",
    "MAX_UNITS",
    "Digests",
    "MalformedReport",
    "Report",
    "ReportError",
    "ReportMismatch",
    "check_report",
    "expected_digests",
    "new_seed",
]

# The version and limits of the header that the library beside this file was built with.
_HEADER = _Path(__file__).with_name("verify.h").read_text(encoding="ascii")


def _defined(name: str) -> str:
    found = _re.search(rf"^#define {name} (\S+)$", _HEADER, _re.M)
    if found is None:
        raise ImportError(f"mavo_edge: verify.h defines no {name}")
    return found.group(1)


__version__: str = _defined("MAVO_EDGE_VERSION").strip('"')
#: The most units a report may cover.
MAX_UNITS: int = int(_defined("MAVO_EDGE_MAX_UNITS"))
#: The most threads one check may take.
MAX_THREADS: int = int(_defined("MAVO_EDGE_MAX_THREADS"))
#: The longest report line read, its line end included.
MAX_REPORT_BYTES: int = int(_defined("MAVO_EDGE_MAX_REPORT_BYTES"))

_EQUAL, _MISMATCH, _MALFORMED, _BAD_ARGUMENTS = 0, 1, 2, 3
_FIELDS = ("xor_value", "sum_value", "gpu_name", "gpu_uuid", "duration_ms", "units")
_REFUSED_THREADS = 0xFFFFFFFF  # above the limit, so that the library says why

_Text = _Union[str, bytes, bytearray, memoryview]


class ReportError(ValueError):
    """A report that does not pass; its message is mavo-edge-verify's, without the name."""


class ReportMismatch(ReportError):
    """A well-formed report whose digests or unit count differ from those expected."""

    def __init__(self, message: str, mismatches: _Dict[str, _Tuple[str, str]], report: "Report"):
        super().__init__(message)
        #: field name -> (expected, found), for each of xor_value, sum_value, units that differs.
        self.mismatches = mismatches
        #: What the report says, all of it.
        self.report = report

    def __reduce__(self) -> _Tuple[_Any, ...]:
        return type(self), (str(self), self.mismatches, self.report), self.__dict__


class MalformedReport(ReportError):
    """Not the helper's report line. The message is mavo-edge-verify's, which counts bytes of the
    line as UTF-8; :attr:`offset` indexes the report as given: the ``str`` for a ``str`` report,
    the bytes for a bytes-like one."""

    def __init__(self, message: str, offset: int):
        super().__init__(message)
        #: Where the first character (``str``) or byte (bytes-like) at fault stands.
        self.offset = offset

    def __reduce__(self) -> _Tuple[_Any, ...]:
        return type(self), (str(self), self.offset), self.__dict__


@_dataclass(frozen=True)
class Digests:
    """The digests a report must carry: 16 lower-case hex digits each, as in the report."""

    xor_value: str
    sum_value: str
    units: int


@_dataclass(frozen=True)
class Report:
    """A report that passed: its values, the texts decoded as the module says."""

    xor_value: str
    sum_value: str
    gpu_name: str
    gpu_uuid: str
    duration_ms: int
    units: int


class _Result(_ctypes.Structure):
    pass


_Handle = _ctypes.POINTER(_Result)
_library = _ctypes.CDLL(str(_Path(__file__).with_name("libmavo_edge_verify.so.0")))
_library.mavo_edge_expected_digests.restype = _Handle
_library.mavo_edge_expected_digests.argtypes = [_ctypes.c_char_p, _ctypes.c_size_t, _ctypes.c_uint64,
                                                _ctypes.c_uint]
_library.mavo_edge_check_report.restype = _Handle
_library.mavo_edge_check_report.argtypes = [_ctypes.c_char_p, _ctypes.c_size_t, _ctypes.c_char_p, _ctypes.c_size_t,
                                            _ctypes.c_uint64, _ctypes.c_uint]
_library.mavo_edge_result_outcome.restype = _ctypes.c_int
_library.mavo_edge_result_outcome.argtypes = [_Handle]
_library.mavo_edge_result_message.restype = _ctypes.c_char_p
_library.mavo_edge_result_message.argtypes = [_Handle]
_library.mavo_edge_result_offset.restype = _ctypes.c_uint64
_library.mavo_edge_result_offset.argtypes = [_Handle]
# The texts may hold NUL bytes: they are read with their sizes. The digests and numbers cannot,
# and are read more cheaply as C strings.
_found_text = _library["mavo_edge_result_found"]
_found_text.restype = _ctypes.c_void_p
_found_text.argtypes = [_Handle, _ctypes.c_int, _ctypes.POINTER(_ctypes.c_size_t)]
_found_ascii = _library["mavo_edge_result_found"]
_found_ascii.restype = _ctypes.c_char_p
_found_ascii.argtypes = [_Handle, _ctypes.c_int, _ctypes.c_void_p]
_library.mavo_edge_result_expected.restype = _ctypes.c_char_p
_library.mavo_edge_result_expected.argtypes = [_Handle, _ctypes.c_int]
_library.mavo_edge_result_free.restype = None
_library.mavo_edge_result_free.argtypes = [_Handle]
_library.mavo_edge_version.restype = _ctypes.c_char_p
_library.mavo_edge_version.argtypes = []
if _library.mavo_edge_version().decode("ascii") != __version__:
    raise ImportError(f"mavo_edge {__version__} found libmavo_edge_verify.so.0 of version "
                      f"{_library.mavo_edge_version().decode('ascii')} beside it: reinstall the package")


def new_seed() -> str:
    """A fresh seed: 64 lower-case hex digits from :mod:`secrets`.

    Only the first 16 digits (64 bits) decide the digests, so they carry the freshness: never issue
    a seed whose first 16 digits were issued before.
    """
    return _secrets.token_hex(32)


def _as_bytes(value: _Text, name: str) -> bytes:
    """A str as UTF-8 with surrogateescape (UnicodeEncodeError for a surrogate that stands for no
    byte), a bytes-like object as its bytes; TypeError for anything else."""
    if isinstance(value, (str, bytes)):
        return value if isinstance(value, bytes) else value.encode("utf-8", "surrogateescape")
    try:
        with memoryview(value) as view:
            return view.tobytes()
    except TypeError:
        raise TypeError(f"{name} must be str or a bytes-like object, not {type(value).__name__}") from None


def _seed_bytes(seed: _Text) -> bytes:
    try:
        return _as_bytes(seed, "seed")
    except UnicodeEncodeError:  # kept, for the library to refuse the seed in its own words
        return str(seed).encode("utf-8", "surrogatepass")


def _count(value: object, name: str) -> int:
    try:
        return _operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _counts(units: int, threads: _Optional[int]) -> _Tuple[int, int]:
    """Unit and thread counts for the library; those it cannot take become ones it refuses."""
    units = _count(units, "units")
    c_units = units if 0 <= units < 2**64 else 0
    if threads is None:
        return c_units, 0
    threads = _count(threads, "threads")
    return c_units, threads if 1 <= threads <= MAX_THREADS else _REFUSED_THREADS


def _character_offset(text: str, byte_offset: int) -> int:
    """The index in text of the character whose UTF-8 encoding holds byte byte_offset."""
    if text.isascii():
        return byte_offset
    end = 0
    for index, character in enumerate(text):
        end += len(character.encode("utf-8", "surrogateescape"))
        if end > byte_offset:
            return index
    return len(text)


def _ascii(result: "_ctypes._Pointer[_Result]", index: int) -> str:
    return str(_found_ascii(result, index, None).decode("ascii"))


def _text(result: "_ctypes._Pointer[_Result]", index: int) -> str:
    size = _ctypes.c_size_t()
    address = _found_text(result, index, _ctypes.byref(size))
    return _ctypes.string_at(address, size.value).decode("utf-8", "surrogateescape")


def _expected(result: "_ctypes._Pointer[_Result]", index: int) -> str:
    return str(_library.mavo_edge_result_expected(result, index).decode("ascii"))


def _raise_unless(result: "_ctypes._Pointer[_Result]", accepted: _Tuple[int, ...],
                  report: _Optional[str] = None) -> int:
    """The outcome, when accepted; else raises what it means (offsets into report, if a str)."""
    if not result:
        raise MemoryError("mavo_edge: out of memory")
    outcome = int(_library.mavo_edge_result_outcome(result))
    if outcome in accepted:
        return outcome
    message = _library.mavo_edge_result_message(result).decode("utf-8", "surrogateescape")
    if outcome == _MALFORMED:
        offset = int(_library.mavo_edge_result_offset(result))
        raise MalformedReport(message, offset if report is None else _character_offset(report, offset))
    if outcome == _BAD_ARGUMENTS:
        raise ValueError(message)
    raise RuntimeError(f"mavo_edge: {message}")


def expected_digests(seed: _Text, units: int, *, threads: _Optional[int] = None) -> Digests:
    """The digests of the helper's report for this seed and unit count.

    ``threads`` (1 to :data:`MAX_THREADS`) sets how many threads compute; by default every hardware
    thread. A seed or count that mavo-edge-verify refuses raises :class:`ValueError` with its
    message.
    """
    seed_bytes = _seed_bytes(seed)
    result = _library.mavo_edge_expected_digests(seed_bytes, len(seed_bytes), *_counts(units, threads))
    try:
        _raise_unless(result, (_EQUAL,))
        return Digests(_expected(result, 0), _expected(result, 1), int(_expected(result, 5)))
    finally:
        _library.mavo_edge_result_free(result)


def _report_bytes(report: _Text) -> bytes:
    try:
        return _as_bytes(report, "report")
    except UnicodeEncodeError as error:  # no helper's line decodes to such a str
        at = len(str(report)[:error.start].encode("utf-8", "surrogateescape"))
        raise MalformedReport(f"malformed report: unpaired surrogate at byte {at}", error.start) from None


def check_report(report: _Text, seed: _Text, units: int, *, threads: _Optional[int] = None,
                 expected: _Optional[Digests] = None) -> Report:
    """Checks one report line (ending in LF, CR LF or nothing).

    Returns what the report says when its digests and units are those of ``seed`` and ``units``.
    Raises :class:`ReportMismatch` when they differ, :class:`MalformedReport` when the text is not
    the helper's report (both are :class:`ReportError`, a :class:`ValueError`), and
    :class:`ValueError` for a seed or count that mavo-edge-verify refuses. ``threads`` as in
    :func:`expected_digests`.

    ``expected``, the result of :func:`expected_digests` for the same seed and units, spares the
    computation: a coordinator computes it while the machine still works, and the check of the
    answer then takes microseconds, with the same outcome and messages.
    """
    report_bytes, seed_bytes = _report_bytes(report), _seed_bytes(seed)
    if expected is not None and expected.units != _count(units, "units"):
        raise ValueError(f"expected digests of {expected.units} units given for {units} units")
    # Given the digests, the library only reads the report (its digests for 1 unit cost nothing).
    result = _library.mavo_edge_check_report(report_bytes, len(report_bytes), seed_bytes, len(seed_bytes),
                                             *_counts(units if expected is None else 1, threads))
    try:
        _raise_unless(result, (_EQUAL, _MISMATCH), report if isinstance(report, str) else None)
        values = Report(_ascii(result, 0), _ascii(result, 1), _text(result, 2), _text(result, 3),
                        int(_ascii(result, 4)), int(_ascii(result, 5)))
        if expected is None:
            pairs = {_FIELDS[index]: (_expected(result, index), _ascii(result, index)) for index in (0, 1, 5)}
            message = _library.mavo_edge_result_message(result).decode("utf-8")
        else:
            pairs = {"xor_value": (expected.xor_value, values.xor_value),
                     "sum_value": (expected.sum_value, values.sum_value),
                     "units": (str(expected.units), str(values.units))}
            message = "\n".join(f"{field}: expected {want}, found {found}"
                                for field, (want, found) in pairs.items() if want != found)
        mismatches = {field: pair for field, pair in pairs.items() if pair[0] != pair[1]}
        if mismatches:
            raise ReportMismatch(message, mismatches, values)
        return values
    finally:
        _library.mavo_edge_result_free(result)
