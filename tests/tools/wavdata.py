"""WAV files written byte by byte for the tests, independently of the tools' own I/O (which goes
through libsndfile): 16/24/32-bit integer and 32-bit float samples, plain or
WAVE_FORMAT_EXTENSIBLE, any number of channels, and the header alone for files that are cut short
or odd."""

import array
import struct
import sys

FORMATS = {
    # name: (WAVE format tag, bits per sample)
    "int16": (1, 16),
    "int24": (1, 24),
    "int32": (1, 32),
    "float32": (3, 32),
}

PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE
_GUID_TAIL = b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71"
_LITTLE = sys.byteorder == "little"


# ---- samples ------------------------------------------------------------------------------------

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
