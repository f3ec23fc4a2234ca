"""The WAV codec of the tools: reading 16/24/32-bit integer and 32-bit float files (plain or
WAVE_FORMAT_EXTENSIBLE), writing them."""

import array
import struct
import sys

from . import Failure

FORMATS = {
    # name: (WAVE format tag, bits per sample)
    "int16": (1, 16),
    "int24": (1, 24),
    "int32": (1, 32),
    "float32": (3, 32),
}

_PCM, _FLOAT, _EXTENSIBLE = 1, 3, 0xFFFE
_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"


class Sound:
    """A WAV file's contents: its format and its samples mixed to mono.

    `mono` holds the mixdown as the recorder hears it (floats in [-1, 1], exactly as 32-bit floats);
    `native` holds the mixdown in the file's own sample format, as the bytes of a mono data chunk,
    so that a stretch of it is the file's own samples (for a mono file, bit for bit)."""

    def __init__(self, rate, channels, fmt, bits, frames, mono, native):
        self.rate, self.channels, self.fmt, self.bits = rate, channels, fmt, bits
        self.frames, self.mono, self.native = frames, mono, native

    @property
    def format_name(self):
        return ("float%d" if self.fmt == _FLOAT else "int%d") % self.bits

    @property
    def bytes_per_sample(self):
        return self.bits // 8


def _chunks(data):
    """(id, offset, size) of each RIFF chunk after the WAVE tag; a truncated last chunk is cut."""
    pos = 12
    while pos + 8 <= len(data):
        cid = data[pos:pos + 4]
        size = struct.unpack_from("<I", data, pos + 4)[0]
        start = pos + 8
        yield cid, start, min(size, len(data) - start)
        pos = start + size + (size & 1)


def _decode(raw, fmt, bits):
    """Sample bytes to a list of numbers: ints for PCM, floats for IEEE float."""
    if fmt == _FLOAT:
        a = array.array("f")
        a.frombytes(raw)
    elif bits == 16:
        a = array.array("h")
        a.frombytes(raw)
    elif bits == 32:
        a = array.array("i")
        a.frombytes(raw)
    else:  # 24-bit: widen each sample to 32 bits, low byte 0, then shift back down with its sign
        count = len(raw) // 3
        wide = bytearray(4 * count)
        wide[1::4] = raw[0::3]
        wide[2::4] = raw[1::3]
        wide[3::4] = raw[2::3]
        a = array.array("i")
        a.frombytes(bytes(wide))
        if sys.byteorder != "little":
            a.byteswap()
        return [v >> 8 for v in a]
    if sys.byteorder != "little":
        a.byteswap()
    return a


def _encode_ints(values, bits):
    if bits == 24:
        a = array.array("i", values)
        if sys.byteorder != "little":
            a.byteswap()
        raw = a.tobytes()
        out = bytearray(3 * len(a))
        out[0::3] = raw[0::4]
        out[1::3] = raw[1::4]
        out[2::3] = raw[2::4]
        return bytes(out)
    a = array.array("h" if bits == 16 else "i", values)
    if sys.byteorder != "little":
        a.byteswap()
    return a.tobytes()


def read_wav(path):
    """Reads a 16/24/32-bit integer or 32-bit float WAV (plain or WAVE_FORMAT_EXTENSIBLE)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        raise Failure("%s: no such file" % path)
    except IsADirectoryError:
        raise Failure("%s: is a folder, not a WAV file" % path)
    except OSError as e:
        raise Failure("%s: cannot read: %s" % (path, e.strerror or e))
    if not data:
        raise Failure("%s: empty file" % path)
    if len(data) < 12 or data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        if data[0:4] == b"RF64":
            raise Failure("%s: unsupported WAV (RF64)" % path)
        raise Failure("%s: not a WAV file" % path)
    fmt_chunk = data_chunk = None
    for cid, start, size in _chunks(data):
        if cid == b"fmt " and fmt_chunk is None:
            fmt_chunk = data[start:start + size]
        elif cid == b"data" and data_chunk is None:
            data_chunk = (start, size)
    if fmt_chunk is None or len(fmt_chunk) < 16:
        raise Failure("%s: not a WAV file (no format chunk)" % path)
    tag, channels, rate, _, align, bits = struct.unpack_from("<HHIIHH", fmt_chunk, 0)
    if tag == _EXTENSIBLE:
        if len(fmt_chunk) < 40 or fmt_chunk[26:40] != _GUID_TAIL:
            raise Failure("%s: unsupported WAV (unknown extensible sub-format)" % path)
        valid = struct.unpack_from("<H", fmt_chunk, 18)[0]
        tag = struct.unpack_from("<H", fmt_chunk, 24)[0]
        if valid not in (0, bits):
            raise Failure("%s: unsupported WAV (%d valid bits in %d-bit samples)" % (path, valid, bits))
    if tag == _PCM:
        if bits not in (16, 24, 32):
            raise Failure("%s: unsupported WAV (%d-bit integer samples; 16, 24 or 32 bits are read)"
                          % (path, bits))
    elif tag == _FLOAT:
        if bits != 32:
            raise Failure("%s: unsupported WAV (%d-bit float samples; 32-bit float is read)" % (path, bits))
    else:
        raise Failure("%s: unsupported WAV (format tag 0x%04x; integer PCM or float is read)" % (path, tag))
    if channels < 1 or align != channels * bits // 8:
        raise Failure("%s: unsupported WAV (%d channels in frames of %d bytes)" % (path, channels, align))
    if rate < 1 or rate > 1536000:
        raise Failure("%s: unsupported WAV (sample rate %d)" % (path, rate))
    if data_chunk is None:
        raise Failure("%s: not a WAV file (no data chunk)" % path)
    start, size = data_chunk
    frames = size // align
    if frames == 0:
        raise Failure("%s: no samples" % path)
    raw = data[start:start + frames * align]
    del data
    values = _decode(raw, tag, bits)
    scale = 1.0 if tag == _FLOAT else float(1 << (bits - 1))
    if channels == 1:
        mono = array.array("f", [v / scale for v in values] if tag != _FLOAT else values)
        native = raw
    else:
        chans = [values[c::channels] for c in range(channels)]
        if tag == _FLOAT:
            sums = [sum(v) for v in zip(*chans)]
            mono = array.array("f", [s / channels for s in sums])
            native = mono.tobytes() if sys.byteorder == "little" else _swapped(mono)
        else:
            sums = [sum(v) for v in zip(*chans)]
            # rounded to nearest, halves away from zero: the integer mixdown
            ints = [(2 * s + channels) // (2 * channels) if s >= 0 else -((-2 * s + channels) // (2 * channels))
                    for s in sums]
            mono = array.array("f", [s / (channels * scale) for s in sums])
            native = _encode_ints(ints, bits)
    return Sound(rate, channels, tag, bits, frames, mono, native)


def _swapped(a):
    b = array.array(a.typecode, a)
    b.byteswap()
    return b.tobytes()


def wav_bytes(data, rate, fmt, bits, channels=1, extensible=False):
    """A complete WAV file around already encoded sample bytes (format tag and bits per sample)."""
    align = channels * bits // 8
    if extensible:
        head = struct.pack("<HHIIHHHHI", _EXTENSIBLE, channels, rate, rate * align, align, bits,
                           22, bits, 0) + struct.pack("<H", fmt) + _GUID_TAIL
    elif fmt == _FLOAT:
        head = struct.pack("<HHIIHHH", fmt, channels, rate, rate * align, align, bits, 0)
    else:
        head = struct.pack("<HHIIHH", fmt, channels, rate, rate * align, align, bits)
    chunks = [b"fmt " + struct.pack("<I", len(head)) + head]
    if fmt == _FLOAT or extensible:
        # formats other than plain PCM carry the frame count in a 'fact' chunk
        chunks.append(b"fact" + struct.pack("<II", 4, len(data) // align if align else 0))
    chunks.append(b"data" + struct.pack("<I", len(data)) + data + (b"\x00" if len(data) % 2 else b""))
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def float_wav(samples, rate):
    a = samples if isinstance(samples, array.array) else array.array("f", samples)
    raw = a.tobytes() if sys.byteorder == "little" else _swapped(a)
    return wav_bytes(raw, rate, _FLOAT, 32)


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
        a = array.array("f", samples)
        return a.tobytes() if sys.byteorder == "little" else _swapped(a)
    return _encode_ints(_int_samples(samples, bits), bits)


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
