"""The WAV codec of the tools: 16/24/32-bit integer and 32-bit float samples, plain or
WAVE_FORMAT_EXTENSIBLE, any number of channels.

A file is opened by its header alone (`open_wav`): the format is checked and the data chunk found
by seeking, so a file that is not a WAV is refused before anything is read in bulk, and whatever
follows the data is never read. The samples are then read in pieces of about a megabyte
(`WavFile.pieces`), so that memory stays the same at any length.
"""

import array
import os
import stat
import struct
import sys
from itertools import repeat
from operator import add, mul, truediv

from . import Failure

FORMATS = {
    # name: (WAVE format tag, bits per sample)
    "int16": (1, 16),
    "int24": (1, 24),
    "int32": (1, 32),
    "float32": (3, 32),
}

PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE
_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
PIECE_BYTES = 1 << 20
MAX_CHUNK_SCAN = 1 << 16    # chunks looked at before giving up on finding the data
_LITTLE = sys.byteorder == "little"


def show(path):
    """A path as it can be printed in a message, whatever bytes its name holds."""
    return path.encode("utf-8", "surrogateescape").decode("utf-8", "replace")


class WavFile:
    """A WAV file's format and where its samples lie.

    frames: the whole frames the file holds; missing: the frames its data chunk declares beyond
    them (a file cut short)."""

    def __init__(self, path, rate, channels, tag, bits, offset, frames, missing):
        self.path, self.rate, self.channels, self.tag, self.bits = path, rate, channels, tag, bits
        self.offset, self.frames, self.missing = offset, frames, missing

    @property
    def format_name(self):
        return ("float%d" if self.tag == FLOAT else "int%d") % self.bits

    @property
    def bytes_per_sample(self):
        return self.bits // 8

    @property
    def align(self):
        return self.channels * self.bits // 8

    @property
    def scale(self):
        """What a decoded value is divided by to give the sample: see `decode`."""
        return 1.0 if self.tag == FLOAT else float(1 << (31 if self.bits == 24 else self.bits - 1))

    def pieces(self, start=0, stop=None, frames=None):
        """(first frame, raw bytes) of the frames from start to stop, a piece at a time."""
        stop = self.frames if stop is None else min(stop, self.frames)
        step = frames or max(1, PIECE_BYTES // self.align)
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset + start * self.align)
                pos = start
                while pos < stop:
                    count = min(step, stop - pos)
                    raw = f.read(count * self.align)
                    if len(raw) < count * self.align:
                        raise Failure("%s: the file became shorter while it was read" % show(self.path))
                    yield pos, raw
                    pos += count
        except OSError as e:
            raise Failure("%s: cannot read: %s" % (show(self.path), e.strerror or e))

    def decode(self, raw):
        return decode(raw, self.tag, self.bits)

    def cut_short(self, what):
        """The one-line warning for a file whose data chunk announces more than it holds."""
        return ("warning: %s: the data chunk is cut short: %d of its %d samples (%.3f s) are missing; "
                "%s the %d there are" % (show(self.path), self.missing, self.frames + self.missing,
                                         self.missing / self.rate, what, self.frames))

    def mono(self, raw):
        """The frames mixed to mono as the recorder hears them: 32-bit floats (an array)."""
        values = self.decode(raw)
        k = self.channels
        if k == 1:
            return values if self.tag == FLOAT else array.array("f", map(mul, values, repeat(1.0 / self.scale)))
        sums = _sums(values, k)
        if self.tag == FLOAT:
            return array.array("f", map(truediv, sums, repeat(float(k))))
        return array.array("f", map(truediv, sums, repeat(k * self.scale)))

    def floats(self, raw):
        """Every sample of the frames as 32-bit floats, interleaved (an array)."""
        values = self.decode(raw)
        return values if self.tag == FLOAT else array.array("f", map(mul, values, repeat(1.0 / self.scale)))

    def channel(self, raw, c):
        """Channel c of the frames as 32-bit floats (an array)."""
        values = self.decode(raw)[c::self.channels]
        return values if self.tag == FLOAT else array.array("f", map(mul, values, repeat(1.0 / self.scale)))

    def mono_native(self, raw):
        """The frames mixed to mono in the file's own sample format, as data chunk bytes: for one
        channel the bytes themselves; integers are rounded to nearest, halves away from zero."""
        if self.channels == 1:
            return raw
        if self.tag == FLOAT:
            return to_bytes(self.mono(raw))
        k = self.channels
        sums = _sums(self.decode(raw), k)
        if self.bits == 24:
            sums = [s >> 8 for s in sums]   # the decoded 24-bit values are 256 times the samples
        ints = [(2 * s + k) // (2 * k) if s >= 0 else -((-2 * s + k) // (2 * k)) for s in sums]
        return encode_ints(ints, self.bits)


def _sums(values, k):
    """Per frame, the sum of its k channels, left to right (exact for integers)."""
    sums = values[0::k]
    for c in range(1, k):
        sums = map(add, sums, values[c::k])
    return list(sums)


def open_wav(path):
    """Reads a WAV file's header; refuses anything that is not a WAV file kerf reads."""
    name = show(path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise Failure("%s: no such file" % name)
    except OSError as e:
        raise Failure("%s: cannot read: %s" % (name, e.strerror or e))
    if stat.S_ISDIR(st.st_mode):
        raise Failure("%s: is a folder, not a WAV file" % name)
    if not stat.S_ISREG(st.st_mode):
        raise Failure("%s: not a regular file (a device, FIFO or socket), not a WAV file" % name)
    try:
        with open(path, "rb") as f:
            return _parse(f, path, name, st.st_size)
    except OSError as e:
        raise Failure("%s: cannot read: %s" % (name, e.strerror or e))


def _parse(f, path, name, size):
    head = f.read(12)
    if not head:
        raise Failure("%s: empty file" % name)
    if len(head) < 12 or head[0:4] != b"RIFF" or head[8:12] != b"WAVE":
        if head[0:4] == b"RF64":
            raise Failure("%s: unsupported WAV (RF64)" % name)
        raise Failure("%s: not a WAV file" % name)
    fmt_chunk = data = None
    pos = 12
    for _ in range(MAX_CHUNK_SCAN):
        if pos + 8 > size or (fmt_chunk is not None and data is not None):
            break
        f.seek(pos)
        h = f.read(8)
        if len(h) < 8:
            break
        cid, csize = h[0:4], struct.unpack("<I", h[4:8])[0]
        if not all(32 <= c < 127 for c in cid):
            break       # not a chunk: padding or junk after the last one
        start = pos + 8
        if cid == b"fmt " and fmt_chunk is None:
            fmt_chunk = f.read(min(csize, 64))
        elif cid == b"data" and data is None:
            data = (start, csize)
        pos = start + csize + (csize & 1)
    if fmt_chunk is None or len(fmt_chunk) < 16:
        raise Failure("%s: not a WAV file (no format chunk)" % name)
    tag, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", fmt_chunk, 0)
    if tag == EXTENSIBLE:
        if len(fmt_chunk) < 40 or fmt_chunk[26:40] != _GUID_TAIL:
            raise Failure("%s: unsupported WAV (unknown extensible sub-format)" % name)
        valid = struct.unpack_from("<H", fmt_chunk, 18)[0]
        tag = struct.unpack_from("<H", fmt_chunk, 24)[0]
        if valid not in (0, bits):
            raise Failure("%s: unsupported WAV (%d valid bits in %d-bit samples)" % (name, valid, bits))
    if tag == PCM:
        if bits not in (16, 24, 32):
            raise Failure("%s: unsupported WAV (%d-bit integer samples; 16, 24 or 32 bits are read)"
                          % (name, bits))
    elif tag == FLOAT:
        if bits != 32:
            raise Failure("%s: unsupported WAV (%d-bit float samples; 32-bit float is read)" % (name, bits))
    else:
        raise Failure("%s: unsupported WAV (format tag 0x%04x; integer PCM or float is read)" % (name, tag))
    if channels < 1 or align != channels * bits // 8:
        raise Failure("%s: unsupported WAV (%d channels in frames of %d bytes)" % (name, channels, align))
    if rate < 1 or rate > 1536000:
        raise Failure("%s: unsupported WAV (sample rate %d)" % (name, rate))
    if data is None:
        raise Failure("%s: not a WAV file (no data chunk)" % name)
    start, declared = data
    held = max(0, min(declared, size - start))
    frames = held // align
    if declared // align == 0:
        raise Failure("%s: no samples" % name)
    if frames == 0:
        raise Failure("%s: the data chunk is cut short: none of its %d samples are in the file"
                      % (name, declared // align))
    return WavFile(path, rate, channels, tag, bits, start, frames, declared // align - frames)


# ---- samples ------------------------------------------------------------------------------------

def decode(raw, tag, bits):
    """Sample bytes to an array: floats for float files, integers for integer files (24-bit
    samples as 256 times their value, in 32 bits)."""
    if tag == FLOAT:
        a = array.array("f")
    elif bits == 16:
        a = array.array("h")
    elif bits == 32:
        a = array.array("i")
    else:
        count = len(raw) // 3
        wide = bytearray(4 * count)
        wide[1::4] = raw[0::3]
        wide[2::4] = raw[1::3]
        wide[3::4] = raw[2::3]
        raw = bytes(wide)
        a = array.array("i")
    a.frombytes(raw)
    if not _LITTLE:
        a.byteswap()
    return a


def to_bytes(a):
    """An array's values as little-endian bytes."""
    if _LITTLE:
        return a.tobytes()
    b = array.array(a.typecode, a)
    b.byteswap()
    return b.tobytes()


def encode_ints(values, bits):
    """Integers to little-endian sample bytes of the given width."""
    if bits == 24:
        raw = to_bytes(array.array("i", values))
        out = bytearray(3 * (len(raw) // 4))
        out[0::3] = raw[0::4]
        out[1::3] = raw[1::4]
        out[2::3] = raw[2::4]
        return bytes(out)
    return to_bytes(array.array("h" if bits == 16 else "i", values))


def _int_samples(samples, bits):
    """Floats in [-1, 1) to integers of the given width, rounded to nearest and clipped."""
    scale = float(1 << (bits - 1))
    lo, hi = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    out = []
    for x in samples:
        v = int(round(x * scale))
        out.append(lo if v < lo else hi if v > hi else v)
    return out


def encode_samples(samples, format):
    """The little-endian sample bytes of a WAV data chunk for `samples` (floats) in `format`."""
    if format not in FORMATS:
        raise ValueError("unknown sample format %r (one of %s)" % (format, ", ".join(FORMATS)))
    _, bits = FORMATS[format]
    if format == "float32":
        return to_bytes(array.array("f", samples))
    return encode_ints(_int_samples(samples, bits), bits)


# ---- files --------------------------------------------------------------------------------------

def header(data_bytes, rate, tag, bits, channels=1, extensible=False):
    """The header of a WAV file whose data chunk holds data_bytes bytes."""
    align = channels * bits // 8
    if extensible:
        fmt = struct.pack("<HHIIHHHHI", EXTENSIBLE, channels, rate, rate * align, align, bits,
                          22, bits, 0) + struct.pack("<H", tag) + _GUID_TAIL
    elif tag == FLOAT:
        fmt = struct.pack("<HHIIHHH", tag, channels, rate, rate * align, align, bits, 0)
    else:
        fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt
    if tag == FLOAT or extensible:
        # formats other than plain PCM carry the frame count in a 'fact' chunk
        chunks += b"fact" + struct.pack("<II", 4, min(0xFFFFFFFF, data_bytes // align if align else 0))
    riff = 4 + len(chunks) + 8 + data_bytes + (data_bytes & 1)
    return (b"RIFF" + struct.pack("<I", min(riff, 0xFFFFFFFF)) + b"WAVE" + chunks + b"data"
            + struct.pack("<I", data_bytes))


def wav_bytes(data, rate, tag, bits, channels=1, extensible=False):
    """A complete WAV file around already encoded sample bytes."""
    return header(len(data), rate, tag, bits, channels, extensible) + data + (b"\x00" if len(data) & 1 else b"")


def write_pieces(f, pieces, data_bytes, rate, tag, bits, channels=1):
    """Writes a WAV file of data_bytes sample bytes to the open file f from an iterable of byte
    pieces (which must add up to data_bytes)."""
    f.write(header(data_bytes, rate, tag, bits, channels))
    written = 0
    for piece in pieces:
        f.write(piece)
        written += len(piece)
    if written != data_bytes:
        raise ValueError("%d sample bytes written, %d announced" % (written, data_bytes))
    if data_bytes & 1:
        f.write(b"\x00")


def write_wav(path, samples, rate=44100, format="float32", channels=1, extensible=False):
    """Writes `samples` (floats, interleaved when channels > 1) as a WAV file.

    format is one of int16, int24, int32 (integer PCM, scaled by 2^(bits-1), rounded and clipped)
    or float32 (stored exactly as 32-bit floats). extensible=True writes the header as
    WAVE_FORMAT_EXTENSIBLE.
    """
    if channels < 1 or len(samples) % channels:
        raise ValueError("%d samples do not make whole frames of %d channels" % (len(samples), channels))
    tag, bits = FORMATS[format]
    with open(path, "wb") as f:
        f.write(wav_bytes(encode_samples(samples, format), rate, tag, bits, channels, extensible))


def read_mono(path):
    """All of a (small) WAV file's samples mixed to mono, as 32-bit floats."""
    w = open_wav(path)
    out = array.array("f")
    for _, raw in w.pieces():
        out.extend(w.mono(raw))
    return out
