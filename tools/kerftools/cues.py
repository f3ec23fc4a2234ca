"""RIFF chunks, and cue points with labels in a WAV file.

A WAV file is a RIFF form: "RIFF", its size, "WAVE", then chunks, each a four-letter id, a 32-bit
little-endian size and that many bytes, padded to an even length. Sample editors read markers from
two of them:

    "cue "  the count of points, then per point 24 bytes: its id, its position (the frame, for a
            file with one data chunk), "data", the chunk start 0, the block start 0, the frame
    "LIST"  of type "adtl", holding a "labl" chunk per labelled point: the point's id and its
            label, a zero-terminated string

`add_cues` appends both chunks to a WAV file just written (libsndfile writes no cue chunk of its
own) and corrects the RIFF size; `read_cues` reads them back. `chunks` walks the chunks of a RIFF
(little-endian) or AIFF (big-endian "FORM") file by their headers alone.
"""

import struct

MAX_CHUNKS = 1 << 16     # chunks looked at before giving up: a file of junk ends the walk early


def chunks(f):
    """(id, declared size, offset of the chunk's data) of each chunk of the open file f."""
    f.seek(0, 2)
    size = f.tell()
    f.seek(0)
    head = f.read(12)
    if len(head) < 12:
        return
    if head[0:4] == b"RIFF":
        order = "<I"
    elif head[0:4] == b"FORM":
        order = ">I"
    else:
        return
    pos = 12
    for _ in range(MAX_CHUNKS):
        if pos + 8 > size:
            return
        f.seek(pos)
        h = f.read(8)
        if len(h) < 8 or not all(32 <= c < 127 for c in h[0:4]):
            return    # not a chunk: padding or junk after the last one
        csize = struct.unpack(order, h[4:8])[0]
        yield h[0:4], csize, pos + 8
        pos += 8 + csize + (csize & 1)


def cue_chunks(points):
    """The bytes of a "cue " chunk and a "LIST"/"adtl" chunk for points: (frame, label) pairs,
    numbered 1, 2, ... in their order."""
    cue = struct.pack("<I", len(points))
    adtl = b"adtl"
    for i, (frame, label) in enumerate(points, 1):
        cue += struct.pack("<II4sIII", i, frame, b"data", 0, 0, frame)
        text = label.encode("utf-8") + b"\x00"
        body = struct.pack("<I", i) + text
        adtl += b"labl" + struct.pack("<I", len(body)) + body + b"\x00" * (len(body) & 1)
    return (b"cue " + struct.pack("<I", len(cue)) + cue
            + b"LIST" + struct.pack("<I", len(adtl)) + adtl)


def add_cues(f, points):
    """Appends the cue points to the WAV file open in f (read and write, positioned anywhere):
    the file as libsndfile wrote it, its RIFF size then corrected. A file too big for a RIFF size
    is left as it is and ValueError raised."""
    f.seek(0, 2)
    end = f.tell()
    if end & 1:
        f.write(b"\x00")
        end += 1
    extra = cue_chunks(points)
    riff = end + len(extra) - 8
    if riff > 0xFFFFFFFF:
        raise ValueError("too big for cue points in a WAV file")
    f.write(extra)
    f.seek(4)
    f.write(struct.pack("<I", riff))


def read_cues(path):
    """The cue points of a WAV file as (frame, label) in the order of their positions; a point
    without a label has the label ''."""
    points, labels = {}, {}
    with open(path, "rb") as f:
        for cid, size, offset in chunks(f):
            f.seek(offset)
            body = f.read(size)
            if cid == b"cue " and len(body) >= 4:
                count = struct.unpack_from("<I", body)[0]
                for i in range(min(count, (len(body) - 4) // 24)):
                    ident, _, _, _, _, frame = struct.unpack_from("<II4sIII", body, 4 + 24 * i)
                    points[ident] = frame
            elif cid == b"LIST" and body[0:4] == b"adtl":
                pos = 4
                while pos + 8 <= len(body):
                    sid, ssize = body[pos:pos + 4], struct.unpack_from("<I", body, pos + 4)[0]
                    sub = body[pos + 8:pos + 8 + ssize]
                    if sid == b"labl" and len(sub) >= 4:
                        text = sub[4:].split(b"\x00", 1)[0]
                        labels[struct.unpack_from("<I", sub)[0]] = text.decode("utf-8", "replace")
                    pos += 8 + ssize + (ssize & 1)
    return sorted(((frame, labels.get(ident, "")) for ident, frame in points.items()))
