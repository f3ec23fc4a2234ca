"""Sound files through libsndfile (the soundfile module), samples as numpy arrays.

A file is opened by its header alone (`open_sound`): every format and sample type that the
platform's libsndfile reads (WAV of every common sample type, AIFF, FLAC, Ogg Vorbis, MP3 ...).
The samples are then read in blocks of about a megabyte (`Sound.blocks`), so that memory stays the
same at any length. A WAV or AIFF file whose data chunk announces more than the file holds is read
as far as it goes, and `missing` says how many frames are not there.
"""

import os
import stat

from . import Failure, show

try:
    import numpy as np
    import soundfile as sf
except ImportError as e:       # the entry points say what to install (see cli.py)
    np = sf = None
    MISSING = e.name
else:
    MISSING = None

BLOCK_BYTES = 1 << 20

# libsndfile's sample types: the name the tools print, and the numpy type that holds the samples
# exactly (integers at 32 bits, as libsndfile scales them there)
SUBTYPES = {
    "PCM_S8": "int8", "PCM_U8": "uint8", "PCM_16": "int16", "PCM_24": "int24", "PCM_32": "int32",
    "FLOAT": "float32", "DOUBLE": "float64", "ULAW": "ulaw", "ALAW": "alaw", "VORBIS": "vorbis",
    "OPUS": "opus", "MPEG_LAYER_I": "mp1", "MPEG_LAYER_II": "mp2", "MPEG_LAYER_III": "mp3",
}
TYPE_NAMES = {v: k for k, v in SUBTYPES.items()}
LOSSY = {"VORBIS", "OPUS", "MPEG_LAYER_I", "MPEG_LAYER_II", "MPEG_LAYER_III"}
INT_BITS = {"PCM_S8": 8, "PCM_U8": 8, "PCM_16": 16, "PCM_24": 24, "PCM_32": 32}

# containers the tools write, by name: (libsndfile format, file name extension)
CONTAINERS = {
    "wav": ("WAV", "wav"), "aiff": ("AIFF", "aiff"), "flac": ("FLAC", "flac"), "ogg": ("OGG", "ogg"),
    "mp3": ("MP3", "mp3"), "caf": ("CAF", "caf"), "w64": ("W64", "w64"), "au": ("AU", "au"),
}
EXTENSIONS = {fmt: ext for fmt, ext in CONTAINERS.values()}
EXTENSIONS.update(WAVEX="wav", RF64="wav", AIFC="aifc")
# what a folder is searched for (--recursive too): the names of the formats libsndfile reads
SOUND_SUFFIXES = (".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".ogg", ".oga", ".mp3", ".caf",
                  ".w64", ".au", ".snd", ".rf64")


def require():
    """Fails with one line when numpy or soundfile is missing."""
    if MISSING is not None:
        raise Failure("needs the Python modules numpy and soundfile (missing: %s; Debian: apt-get "
                      "install python3-numpy python3-soundfile)" % MISSING)


class Sound:
    """A sound file's format and frames.

    frames: the whole frames the file holds; missing: the frames its data chunk declares beyond
    them (a file cut short)."""

    def __init__(self, path, info, missing):
        self.path, self.rate, self.channels = path, info.samplerate, info.channels
        self.frames, self.missing = info.frames, missing
        self.container, self.subtype = info.format, info.subtype

    @property
    def format_name(self):
        return SUBTYPES.get(self.subtype, self.subtype.lower())

    @property
    def lossless(self):
        return self.subtype not in LOSSY

    @property
    def exact_dtype(self):
        """The numpy type in which libsndfile gives the samples exactly as stored."""
        if self.subtype == "DOUBLE":
            return "float64"
        if self.subtype == "FLOAT" or not self.lossless:
            return "float32"
        return "int32"

    @property
    def align(self):
        return self.channels * 8     # bytes a frame takes in the float64 blocks read here

    def _open(self):
        try:
            return sf.SoundFile(os.fsencode(self.path))
        except (sf.LibsndfileError, RuntimeError, OSError) as e:
            raise Failure("%s: cannot read: %s" % (show(self.path), _why(e)))

    def blocks(self, start=0, stop=None, frames=None, dtype="float64"):
        """(first frame, samples: frames x channels) from start to stop, a block at a time."""
        stop = self.frames if stop is None else min(stop, self.frames)
        step = frames or max(1, BLOCK_BYTES // self.align)
        with self._open() as f:
            try:
                if start:
                    f.seek(start)
                pos = start
                while pos < stop:
                    count = min(step, stop - pos)
                    data = f.read(count, dtype=dtype, always_2d=True)
                    if len(data) < count:
                        raise Failure("%s: the file became shorter while it was read" % show(self.path))
                    yield pos, data
                    pos += count
            except (sf.LibsndfileError, RuntimeError) as e:
                raise Failure("%s: cannot read: %s" % (show(self.path), _why(e)))

    def cut_short(self, what):
        """The one-line warning for a file whose data chunk announces more than it holds."""
        return ("warning: %s: the data chunk is cut short: %d of its %d samples (%.3f s) are missing; "
                "%s the %d there are" % (show(self.path), self.missing, self.frames + self.missing,
                                         self.missing / self.rate, what, self.frames))


def channel_sum(data, dtype=None):
    """Per frame, the sum of its channels, left to right (a column at a time: numpy sums the
    short rows of interleaved frames several times slower)."""
    total = data[:, 0].astype(dtype or data.dtype)
    for c in range(1, data.shape[1]):
        total += data[:, c]
    return total


def mono(data):
    """Frames (frames x channels, float64) mixed to mono as the recorder hears them: the mean of
    the channels, as 32-bit floats."""
    if data.shape[1] == 1:
        return data[:, 0].astype(np.float32)
    return (channel_sum(data, np.float64) / data.shape[1]).astype(np.float32)


def mono_exact(data, subtype):
    """Frames read in the exact type (int32 for integers) mixed to mono in that sample type:
    integers rounded to nearest, halves away from zero, at the file's own width."""
    k = data.shape[1]
    if k == 1:
        return data
    if data.dtype.kind == "f":
        return (channel_sum(data, np.float64) / k).astype(data.dtype)[:, None]
    shift = 32 - INT_BITS.get(subtype, 16 if subtype in ("ULAW", "ALAW") else 32)
    s = channel_sum(data.astype(np.int64) >> shift)
    mean = np.where(s >= 0, (2 * s + k) // (2 * k), -((-2 * s + k) // (2 * k)))
    return (mean << shift).astype(np.int32)[:, None]


def _why(e):
    text = str(e)
    return text.split(": ", 1)[-1] if text else type(e).__name__


def open_sound(path):
    """Reads a sound file's header; refuses anything that libsndfile does not read."""
    require()
    name = show(path)
    try:
        st = os.stat(path)
    except FileNotFoundError:
        raise Failure("%s: no such file" % name)
    except OSError as e:
        raise Failure("%s: cannot read: %s" % (name, e.strerror or e))
    if stat.S_ISDIR(st.st_mode):
        raise Failure("%s: is a folder, not a sound file" % name)
    if not stat.S_ISREG(st.st_mode):
        raise Failure("%s: not a regular file (a device, FIFO or socket), not a sound file" % name)
    if st.st_size == 0:
        raise Failure("%s: empty file" % name)
    try:
        info = sf.info(os.fsencode(path))
    except (sf.LibsndfileError, RuntimeError) as e:
        raise Failure("%s: not a sound file that libsndfile reads (%s)" % (name, _why(e)))
    except OSError as e:
        raise Failure("%s: cannot read: %s" % (name, e.strerror or e))
    if info.channels < 1 or info.samplerate < 1 or info.samplerate > 1536000:
        raise Failure("%s: unsupported (%d channels at %d Hz)" % (name, info.channels, info.samplerate))
    declared = _declared_frames(path, info)
    missing = max(0, declared - info.frames) if declared is not None else 0
    if info.frames <= 0:
        if missing:
            raise Failure("%s: the data chunk is cut short: none of its %d samples are in the file"
                          % (name, declared))
        raise Failure("%s: no samples" % name)
    return Sound(path, info, missing)


def _declared_frames(path, info):
    """The frames that a WAV or AIFF file's data chunk announces (None for other formats)."""
    width = {"PCM_S8": 1, "PCM_U8": 1, "PCM_16": 2, "PCM_24": 3, "PCM_32": 4, "FLOAT": 4,
             "DOUBLE": 8, "ULAW": 1, "ALAW": 1}.get(info.subtype)
    if width is None or info.format not in ("WAV", "WAVEX", "AIFF"):
        return None
    from .cues import chunks     # the RIFF / IFF chunk walker
    try:
        with open(path, "rb") as f:
            for cid, size, _ in chunks(f):
                if cid == b"data":
                    return size // (width * info.channels)
                if cid == b"SSND":
                    return max(0, size - 8) // (width * info.channels)
    except OSError:
        return None
    return None


# ---- writing ------------------------------------------------------------------------------------

def out_format(sound, given=None):
    """(libsndfile format, sample type, file name extension) of the files written from `sound`:
    its own container and sample type, or `given` (FORMAT[:TYPE], e.g. flac, wav:float32)."""
    if given is None:
        fmt = sound.container if sound.container in EXTENSIONS else "WAV"
        subtype = sound.subtype
        if not sf.check_format(fmt, subtype):
            fmt, subtype = "WAV", "FLOAT"
        return fmt, subtype, EXTENSIONS[fmt]
    fmt, subtype = parse_out_format(given)
    if subtype is None:
        subtype = sound.subtype if sf.check_format(fmt, sound.subtype) else sf.default_subtype(fmt)
    return fmt, subtype, EXTENSIONS[fmt]


def parse_out_format(text):
    """FORMAT[:TYPE] to (libsndfile format, sample type or None); ValueError for what is not one."""
    require()
    name, _, kind = text.lower().partition(":")
    if name not in CONTAINERS:
        raise ValueError("%r is not a format (one of %s)" % (name, ", ".join(sorted(CONTAINERS))))
    fmt = CONTAINERS[name][0]
    if not kind:
        return fmt, None
    subtype = TYPE_NAMES.get(kind)
    if subtype is None or not sf.check_format(fmt, subtype):
        known = sorted(SUBTYPES[s] for s in sf.available_subtypes(fmt) if s in SUBTYPES)
        raise ValueError("%s has no sample type %r (one of %s)" % (name, kind, ", ".join(known)))
    return fmt, subtype


def quantise(samples, subtype):
    """Floats in [-1, 1) to the samples of an integer type as libsndfile takes them exactly
    (int32, the value at the top bits): scaled by 2^(bits-1), rounded to nearest, clipped. Floats
    stay as they are."""
    bits = INT_BITS.get(subtype)
    if bits is None:
        return np.asarray(samples, dtype=np.float32 if subtype == "FLOAT" else np.float64)
    v = np.rint(np.asarray(samples, dtype=np.float64) * float(1 << (bits - 1)))
    v = np.clip(v, -(1 << (bits - 1)), (1 << (bits - 1)) - 1).astype(np.int64)
    return (v << (32 - bits)).astype(np.int32)


def writer(f, rate, channels, fmt, subtype):
    """A SoundFile writing to the open binary file f (or the file of the path f, bytes)."""
    try:
        return sf.SoundFile(f, "w", samplerate=rate, channels=channels, format=fmt, subtype=subtype)
    except (sf.LibsndfileError, RuntimeError) as e:
        raise Failure("cannot write a %s file (%s, %d channels, %d Hz): %s"
                      % (fmt, SUBTYPES.get(subtype, subtype), channels, rate, _why(e)))


def write_blocks(f, blocks, rate, channels, fmt, subtype):
    """Writes the sample blocks (frames x channels) to the open binary file f (or to the path f,
    bytes, which libsndfile then writes by itself: faster) as one sound file."""
    out = writer(f, rate, channels, fmt, subtype)
    # closing syncs the file to the disk first (an fsync), which neither the copy that Pd reads
    # nor an output (a temporary renamed into place) needs: for a thousand files it is most of
    # the time they take
    out.flush = lambda: None
    try:
        for data in blocks:
            out.write(data)
    except (sf.LibsndfileError, RuntimeError) as e:
        raise Failure("cannot write: %s" % _why(e))
    finally:
        out.close()


def read_mono(path):
    """All of a (small) sound file's samples mixed to mono, as 32-bit floats."""
    s = open_sound(path)
    parts = [mono(data) for _, data in s.blocks()]
    return np.concatenate(parts) if parts else np.zeros(0, np.float32)

