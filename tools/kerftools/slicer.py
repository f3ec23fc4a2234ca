"""kerfslice: slices sound files into sound events with kerf's onset recorder, kerfgrab~ (the
analysis: analysis.py), and writes what it found: rows, segment files, cue files, a picture.

    kerfslice drums.wav                        table of segments on stdout
    kerfslice drums.wav --format json          the same as JSON (or csv)
    kerfslice drums.wav --out slices/ --svg drums.svg --attackthresh 75
    kerfslice library/ --recursive --jobs 8 --format csv --out slices/
    kerfslice tune TAKE.wav ...                a subcommand (a file named tune: ./tune)
"""

import json
import math
import os
import stat
import sys

from . import Failure, UsageError
from . import options
from . import output
from . import audio, cues, show
from .analysis import BatchProgress, Job, analyse, run_files
from .audio import np
from .pd import Workers, feed_format, find_pd, find_plugin_folder, parallel
from .svg import Envelope, render_svg

PROG = "kerfslice"
RUN_BYTES = 1 << 28          # the copies for Pd that one run of a batch writes at most (unless one is more)


# ---- output ------------------------------------------------------------------------------------

def segment_rows(segments, rate, path):
    rows = []
    for i, (start, end, rec, kind) in enumerate(segments, 1):
        rows.append({"file": path, "index": i, "start": start, "end": end, "start_s": round(start / rate, 6),
                     "length_ms": round(1000.0 * (end - start) / rate, 3), "recording": rec,
                     "onset": kind})
    return rows


def format_table(rows, sound, path):
    lines = ["%5s  %10s  %10s  %10s  %11s  %4s" % ("#", "start", "end", "time (s)", "length (ms)", "rec")]
    for r in rows:
        lines.append("%5d  %10d  %10d  %10.4f  %11.2f  %4d%s"
                     % (r["index"], r["start"], r["end"], r["start_s"], r["length_ms"], r["recording"],
                        "" if r["onset"] == "start" else "  (attack while recording)"))
    recs = len({r["recording"] for r in rows})
    lines.append("%d segment%s in %d recording%s; %s: %d samples, %.3f s at %d Hz"
                 % (len(rows), "" if len(rows) == 1 else "s", recs, "" if recs == 1 else "s",
                    os.path.basename(path), sound.frames, sound.frames / sound.rate, sound.rate))
    return "\n".join(lines) + "\n"


CSV_HEADER = "file,index,start,end,start_s,length_ms,recording,onset\n"


def _csv_field(text):
    if any(c in text for c in ',"\r\n'):
        return '"' + text.replace('"', '""') + '"'
    return text


def format_csv(rows):
    """The rows without the header line."""
    return "".join("%s,%d,%d,%d,%.6f,%.3f,%d,%s\n" % (_csv_field(r["file"]), r["index"], r["start"], r["end"],
                                                      r["start_s"], r["length_ms"], r["recording"], r["onset"])
                   for r in rows)


def json_doc(rows, sound, path, used, block, rings):
    doc = {"file": path, "rate": sound.rate, "samples": sound.frames, "channels": sound.channels,
           "format": sound.format_name, "container": sound.container, "rings": rings, "block": block,
           "parameters": used, "segments": rows}
    if sound.missing:
        doc["missing"] = sound.missing
    return doc


def settings_text(used, block):
    return "  ".join("%s %s" % (k, v if isinstance(v, str) else "%g" % v) for k, v in used.items()) + \
        "  block %d" % block


# ---- the command -------------------------------------------------------------------------------

def parse_args(argv):
    ap = options.parser(
        PROG,
        description="Slices sound files into sound events with kerf's onset recorder kerfgrab~, run in "
                    "a headless Pd at each file's sample rate, so that thresholds tuned here work the "
                    "same live.",
        epilog="The recorder settings go to kerfgrab~ as its messages; the object clips a value "
               "below its floor to the floor (attackstep 1, attackthresh 60, silencethresh 20, "
               "fluxthresh 1, fluxadapt 0; timeconstant has none), and the JSON report gives the "
               "values it used. --detector spectral sends the detector's name and its two settings "
               "(attackstep is then unused). Levels are in "
               "dB where 100 dB is a mean power of 1.0 (a full-scale square wave).\n\n"
               "Input: every format and sample type that libsndfile reads (WAV of any sample type, "
               "AIFF, FLAC, Ogg Vorbis, MP3 ...), any number of channels (mixed to mono, or each its "
               "own ring with --channels all), any sample rate, any length. Output: one row per "
               "segment with its file, index, first and end sample (the end is the first sample "
               "after it), start time, length and the recording it belongs to; a segment that began "
               "while the recorder was already recording starts at the zero crossing that kerfgrab~ "
               "reports.\n\n"
               "Many files: give several, or folders (searched for sound files; --recursive to "
               "descend), or --files-from LIST. Each of --jobs headless Pds slices files one after "
               "another; a file that fails is reported in one line and the others go on (exit "
               "status 1 at the end). With several files --out DIR writes DIR/STEM/STEM-NNN.EXT, "
               "--cues DIR writes DIR/STEM.wav (DIR is made when missing).\n\n"
               "Files written (--svg, --out, --cues) are regular files, each written beside its "
               "place and then renamed into it; a link is followed. --out DIR holds this run's "
               "segments afterwards: files named like them (STEM-NNN.EXT) from an earlier run are "
               "removed. Nothing is left behind when a run fails.\n\n"
               "kerfslice tune TAKE finds the recorder settings that cut a take best (see "
               "kerfslice tune --help); a file named tune is given as ./tune.\n\n"
               "Environment: KERF_PD (the Pd binary), KERF_PD_PATH (the folder with kerfgrab~), "
               "KERF_PROGRESS_SECONDS (how often progress is told when stderr is not a terminal, "
               "default 10).",
        parents=[options.recorder_options(), options.host_options("60 s plus the file's duration")])
    ap.add_argument("input", nargs="*", metavar="FILE_OR_FOLDER", help="the sound files to slice, or "
                    "folders of them")
    ap.add_argument("--files-from", metavar="LIST", action=options.NonEmpty,
                    help="also slice the files named in LIST, one path a line (- for stdin)")
    ap.add_argument("--recursive", action="store_true", help="search folders and their subfolders")
    ap.add_argument("--jobs", type=options.whole(1, 256), default=None, metavar="N",
                    help="headless Pds at a time (default: the processor count)")
    ap.add_argument("--channels", choices=("mix", "all"), default="mix",
                    help="mix: the channels mixed to mono, one ring (default); all: every channel its "
                         "own ring of one recorder, and segment files with all channels")
    ap.add_argument("--format", choices=("table", "csv", "json"), default="table",
                    help="how the segments are printed on stdout (default table)")
    ap.add_argument("--out", metavar="DIR", action=options.NonEmpty,
                    help="write each segment to DIR as its own sound file (the mono mixdown, or "
                    "all channels with --channels all, in the input's format, sample type and rate)")
    ap.add_argument("--out-format", metavar="FORMAT[:TYPE]", type=options.out_format,
                    help="the segment files' format instead (wav, aiff, flac, ogg, mp3, caf, w64, au), "
                         "and sample type (e.g. wav:float32, flac:int24)")
    ap.add_argument("--cues", metavar="OUT.wav", action=options.NonEmpty,
                    help="write the input as a WAV file with a cue point and a label at each segment "
                         "start, for a sample editor (the samples unchanged)")
    ap.add_argument("--svg", metavar="FILE", action=options.NonEmpty,
                    help="draw the waveform with the segments marked (one input file)")
    args = ap.parse_args(argv)
    if not args.input and not args.files_from:
        ap.error("no input: give FILE_OR_FOLDER ... or --files-from LIST")
    return args


class Loudest:
    """The loudest block of n frames of the input as the recorder hears it (the mean power of the
    channels it is given), in Pd's dB; fed the blocks in order."""

    def __init__(self, n, all_channels):
        self.n, self.all, self.carry, self.power = n, all_channels, np.zeros(0), 0.0

    def add(self, data):
        if self.all:
            power = audio.channel_sum(data * data) / data.shape[1]
        else:
            m = audio.mono(data).astype(np.float64)
            power = m * m
        power = np.where(np.isfinite(power), power, 0.0)
        power = np.concatenate((self.carry, power))
        whole = len(power) // self.n * self.n
        if whole:
            self.power = max(self.power, float(power[:whole].reshape(-1, self.n).mean(axis=1).max()))
        self.carry = power[whole:]

    def level(self):
        if len(self.carry):
            self.power = max(self.power, float(self.carry.sum() / self.n))
        return max(0.0, 100 + 10 * math.log10(self.power)) if self.power > 0 else 0.0


# ---- the files ----------------------------------------------------------------------------------

def gather(args):
    """The input files in order: each file given, the sound files in each folder given (sorted by
    name; with --recursive their subfolders too), then the lines of --files-from. Returns the
    paths and whether this is a batch (more than one input, or a folder)."""
    given = list(args.input)
    if args.files_from:
        given += read_list(args.files_from)
    paths, batch = [], len(given) != 1
    for path in given:
        try:
            is_dir = stat.S_ISDIR(os.stat(path).st_mode)
        except OSError:
            is_dir = False
        if not is_dir:
            paths.append(path)
            continue
        batch = True
        found = []
        for folder, subfolders, files in os.walk(path, onerror=_walk_error):
            subfolders.sort()
            if not args.recursive:
                subfolders[:] = []
            found += sorted(os.path.join(folder, f) for f in files
                            if f.lower().endswith(audio.SOUND_SUFFIXES) and not f.startswith("."))
        paths += found
    if not paths:
        raise Failure("no sound files found in %s" % ", ".join(show(p) for p in given))
    return paths, batch


def _walk_error(e):
    raise Failure("cannot read %s: %s" % (show(e.filename or ""), e.strerror or e))


def read_list(path):
    try:
        if path == "-":
            text = sys.stdin.buffer.read()
        else:
            with open(path, "rb") as f:
                text = f.read()
    except OSError as e:
        raise Failure("%s: cannot read: %s" % (show(path), e.strerror or e))
    return [os.fsdecode(line) for line in text.split(b"\n") if line.strip()]


def make_folder(option, path):
    """The folder of a batch's outputs: an existing one, or made now in an existing folder."""
    if os.path.isdir(path):
        return
    if os.path.lexists(path):
        raise UsageError("%s %s: with several files it names a folder" % (option, show(path)))
    try:
        os.mkdir(path)
    except OSError as e:
        raise Failure("cannot create %s: %s" % (show(path), e.strerror or e))


def stem_of(path):
    return os.path.splitext(os.path.basename(path))[0] or "segment"


class Plan:
    """One input's outputs, checked before any work: its sound, where its segment files, cue file
    and picture go."""

    def __init__(self, args, path, batch):
        self.path = path
        self.sound = audio.open_sound(path)
        self.inputs = {output.identity(path)}
        self.stem = stem_of(path)
        self.pattern = output.segment_pattern(self.stem)
        self.out = None
        if args.out:
            self.out = os.path.join(args.out, self.stem) if batch else args.out
            output.check_folder(self.out, self.inputs, self.pattern)
        self.svg = output.check_file(args.svg, self.inputs, "--svg") if args.svg else None
        if self.out is not None and self.svg is not None and (
                os.path.realpath(self.out) == self.svg.real or (
                os.path.dirname(self.svg.real) == os.path.realpath(self.out)
                and self.pattern.match(os.path.basename(self.svg.real)))):
            raise UsageError("--svg %s is where --out puts its segments" % show(args.svg))
        self.cues = None
        if args.cues:
            where = os.path.join(args.cues, self.stem + ".wav") if batch else args.cues
            self.cues = output.check_file(where, self.inputs, "--cues")
            if self.out is not None and os.path.dirname(self.cues.real) == os.path.realpath(self.out) \
                    and self.pattern.match(os.path.basename(self.cues.real)):
                raise UsageError("--cues %s is where --out puts its segments" % show(where))
        self.format = audio.out_format(self.sound, args.out_format)


def segment_writer(sound, start, end, all_channels, fmt, subtype):
    """write(f) for the segment file of frames start ... end - 1: with all channels or the mono
    mixdown, in `fmt` and `subtype`. The input's own sample type (or another integer one) is
    written from its exact samples, so that a lossless format keeps them; another type from the
    floats, integers rounded to nearest."""
    channels = sound.channels if all_channels else 1
    exact = subtype == sound.subtype or (sound.exact_dtype == "int32" and subtype in audio.INT_BITS)

    def convert(data):
        if exact:
            return data if channels == sound.channels else audio.mono_exact(data, sound.subtype)
        floats = data if channels == sound.channels else audio.mono(data)[:, None]
        return audio.quantise(floats, subtype) if subtype in audio.INT_BITS else floats

    def write(f):
        blocks = (convert(data) for _, data in
                  sound.blocks(start, end, dtype=sound.exact_dtype if exact else "float64"))
        audio.write_blocks(f, blocks, sound.rate, channels, fmt, subtype)
    return write


def cue_writer(sound, segments):
    """write(f) for the input as a WAV file with a cue point and label at each segment start."""
    subtype = sound.subtype if sound.lossless and audio.sf.check_format("WAV", sound.subtype) else "FLOAT"
    dtype = sound.exact_dtype if subtype == sound.subtype else "float64"
    points = [(start, "segment %d" % i) for i, (start, _, _, _) in enumerate(segments, 1)]

    def write(f):
        audio.write_blocks(f, (data for _, data in sound.blocks(dtype=dtype)), sound.rate, sound.channels,
                           "WAV", subtype)
        f.flush()
        with open(f.name, "r+b") as again:
            try:
                cues.add_cues(again, points)
            except ValueError as e:
                raise Failure("cannot write %s: %s" % (show(f.name), e))
    return write


def quiet_hint(plan, found, args):
    """The one line for a take that gave no segment: its loudest block and the option to try."""
    used = options.settings_used(args)
    loudest = Loudest(args.block, args.channels == "all" and plan.sound.channels > 1)
    for _, data in plan.sound.blocks():
        loudest.add(data)
    level, thresh = loudest.level(), used["attackthresh"]
    name = show(plan.path)
    if level <= options.RECORDER_FLOORS["attackthresh"]:
        return ("hint: %s: no segments; its loudest block is at %.1f dB, below the recorder's floor of "
                "%g dB for an attack: the take is too quiet for kerfgrab~ (raise its level)"
                % (name, level, options.RECORDER_FLOORS["attackthresh"]))
    if level <= thresh:
        return ("hint: %s: no segments; its loudest block is at %.1f dB, below attackthresh %g: try "
                "--attackthresh %g" % (name, level, thresh,
                                       max(options.RECORDER_FLOORS["attackthresh"], math.floor(level - 6))))
    if used.get("detector") != "spectral":
        return ("hint: %s: no segments; its loudest block is at %.1f dB, above attackthresh %g but no "
                "block rose far enough above the envelope: try --detector spectral" % (name, level, thresh))
    return None


def stage(plan, found, args, outputs):
    """Stages the outputs of one file; returns its rows."""
    sound = plan.sound
    segments = found.segments
    rings = sound.channels if args.channels == "all" else 1
    if plan.svg is not None:
        picture = render_svg(found.envelope, sound.frames, sound.rate, segments,
                             show(os.path.basename(plan.path)),
                             settings_text(options.settings_used(args), args.block)).encode("utf-8")
        outputs.stage_file(plan.svg, lambda f: f.write(picture))
    if plan.out is not None:
        fmt, subtype, ext = plan.format
        width = max(3, len(str(len(segments))))
        files = [("%s-%0*d.%s" % (plan.stem, width, i, ext),
                  segment_writer(sound, start, end, rings > 1, fmt, subtype))
                 for i, (start, end, _, _) in enumerate(segments, 1)]
        outputs.stage_folder(plan.out, files, plan.pattern, plan.inputs)
    if plan.cues is not None:
        outputs.stage_file(plan.cues, cue_writer(sound, segments))
    return segment_rows(segments, sound.rate, plan.path)


def slice_files(args):
    paths, batch = gather(args)
    if args.svg and len(paths) > 1:
        raise UsageError("--svg draws one file; %d are given" % len(paths))
    for option, where in (("--out", lambda p: os.path.join(args.out, stem_of(p))),
                          ("--cues", lambda p: os.path.join(args.cues, stem_of(p) + ".wav"))):
        if batch and getattr(args, option[2:]):
            stems = {}
            for p in paths:
                other = stems.setdefault(stem_of(p), p)
                if other != p:
                    raise UsageError("%s and %s would share %s %s" % (show(other), show(p), option, show(where(p))))
    if batch:
        for option, folder in (("--out", args.out), ("--cues", args.cues)):
            if folder:
                make_folder(option, folder)
    # everything that can be checked before the work starts; a single file fails at once
    plans = []
    for p in paths:
        try:
            plans.append(Plan(args, p, batch))
        except UsageError:
            raise
        except Failure as e:
            if not batch:
                raise
            plans.append(e)
    for plan in plans:
        if not isinstance(plan, Failure) and plan.sound.missing:
            sys.stderr.write("%s: %s\n" % (PROG, plan.sound.cut_short("slicing")))
    pd = find_pd()
    plugin_dir = find_plugin_folder(args.pd_path)
    used = options.settings_used(args)
    rings_of = lambda s: s.channels if args.channels == "all" else 1
    if not batch:
        plan = plans[0]
        envelope = Envelope(plan.sound.frames) if plan.svg is not None else None
        found = analyse(args, plan.sound, pd, plugin_dir, envelope)
        outputs = output.Outputs(PROG)
        try:
            rows = stage(plan, found, args, outputs)
            if args.format == "json":
                text = json.dumps(json_doc(rows, plan.sound, plan.path, used, args.block,
                                           rings_of(plan.sound)), indent=2) + "\n"
            elif args.format == "csv":
                text = CSV_HEADER + format_csv(rows)
            else:
                text = format_table(rows, plan.sound, plan.path)
            options.write_stdout(text)
            outputs.commit()
        finally:
            outputs.discard()
        if not found.segments:
            hint = quiet_hint(plan, found, args)
            if hint:
                sys.stderr.write("%s: %s\n" % (PROG, hint))
        return 0
    return slice_batch(args, plans, pd, plugin_dir, used, rings_of)


def _say(path, error):
    text = str(error)
    name = show(path)
    sys.stderr.write("%s: %s\n" % (PROG, text if name in text else "%s: %s" % (name, text)))


def slice_batch(args, plans, pd, plugin_dir, used, rings_of):
    """Many files: runs of Pd (one per group of files of one rate, `--jobs` at a time), the rows
    printed in the order of the files as they come in."""
    jobs_n = args.jobs or os.cpu_count() or 1
    todo = [(i, p) for i, p in enumerate(plans) if not isinstance(p, Failure)]
    results = [p if isinstance(p, Failure) else None for p in plans]
    by_rate = {}
    for i, p in todo:
        by_rate.setdefault(p.sound.rate, []).append(i)
    # a run: up to 64 files of one rate (fewer, to give every job its share: the runs of a rate
    # a multiple of the jobs, of even sizes), whose copies for Pd, all written before it starts,
    # take at most RUN_BYTES on the disk (a longer file runs alone)
    runs = []
    for rate, items in sorted(by_rate.items()):
        count = jobs_n * -(-len(items) // (jobs_n * 64))
        per = max(1, -(-len(items) // count))
        run, size = [], 0
        for i in items:
            sound = plans[i].sound
            channels, _, width = feed_format(sound, args.channels == "all")
            need = sound.frames * channels * width
            if run and (len(run) == per or size + need > RUN_BYTES):
                runs.append(run)
                run, size = [], 0
            run.append(i)
            size += need
        runs.append(run)
    progress = BatchProgress(len(todo), True)

    # the work per file in processes of its own when several runs go at once
    workers = Workers(min(jobs_n, len(runs))) if jobs_n > 1 and len(runs) > 1 else None

    def work(k):
        run = runs[k]
        try:
            out = run_files(args, [Job(args, plans[i].sound, j) for j, i in enumerate(run)], pd, plugin_dir,
                            progress, workers)
        except Failure as e:
            out = [e] * len(run)
        for i, r in zip(run, out):
            results[i] = r

    state = {"printed": 0, "failed": 0}
    docs = []

    def flush(everything=False):
        # each file's rows once it and every file before it are done
        while state["printed"] < len(plans):
            r = results[state["printed"]]
            if r is None:
                if not everything:
                    return
                r = Failure("not analysed")
            state["failed"] += emit(args, plans[state["printed"]], r, used, rings_of, docs)
            state["printed"] += 1

    if args.format == "csv":
        options.write_stdout(CSV_HEADER)
    try:
        parallel(len(runs), jobs_n, work, poll=flush)
    finally:
        if workers is not None:
            workers.close()
    flush(everything=True)
    progress.clear()
    failed = state["failed"]
    if args.format == "json":
        options.write_stdout(json.dumps({"files": docs}, indent=2) + "\n")
    if failed:
        raise Failure("%d of %d files failed" % (failed, len(plans)))
    return 0


def emit(args, plan, result, used, rings_of, docs):
    """Writes one file's outputs and prints its rows; returns 1 when it failed."""
    if isinstance(plan, Failure):
        sys.stderr.write("%s: %s\n" % (PROG, plan))
        return 1
    if isinstance(result, Failure):
        _say(plan.path, result)
        return 1
    outputs = output.Outputs(PROG)
    try:
        rows = stage(plan, result, args, outputs)
        outputs.commit()
    except Failure as e:
        _say(plan.path, e)
        return 1
    finally:
        outputs.discard()
    if args.format == "json":
        docs.append(json_doc(rows, plan.sound, plan.path, used, args.block, rings_of(plan.sound)))
    elif args.format == "csv":
        options.write_stdout(format_csv(rows))
    else:
        options.write_stdout("%s\n%s" % (show(plan.path), format_table(rows, plan.sound, plan.path)))
    if not result.segments:
        hint = quiet_hint(plan, result, args)
        if hint:
            sys.stderr.write("%s: %s\n" % (PROG, hint))
    return 0


def main(argv=None):
    return options.run(PROG, lambda: slice_files(parse_args(sys.argv[1:] if argv is None else argv)))
