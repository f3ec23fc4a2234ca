// Essentia's onset methods on a list of mono float WAV files, for the onset benchmark (essentia.py).
//
//   node essentia_odf.js ESSENTIA_MODULE_DIR < request.json > result.json
//
// request: {"files": [WAV, ...], "frame": 1024, "hop": 256, "superflux": [THRESHOLD, ...],
//           "ratio": [RATIOTHRESHOLD, ...]}
// result:  {"files": [{"rate", "odf": {METHOD: [value per frame]}, "onsetrate": [s],
//                      "superflux": {"RATIO/THRESHOLD": [s]}}, ...]}
//
// Frame i of an onset detection function is centred on sample i * hop (Hann window, zero before the
// first sample). What the harness does around Essentia's WebAssembly build (essentia.js 0.1.3):
// - OnsetDetection makes a new algorithm on every call, so a method that compares a frame with the
//   ones before it never sees them: 'hfc' (no state) is Essentia's own per frame; 'flux' and
//   'complex' keep their state here, from Essentia's spectrum of each frame and, for 'complex', the
//   phase of an FFT of the same windowed frame (the build has no FFT or phase algorithm).
// - SuperFluxPeaks returns zeros whatever it is given; SuperFluxExtractor, the whole chain in one
//   call, returns onset times and is used instead (one call per threshold).
// - OnsetRate (Essentia's own hfc + complex chain with its own peak picking) is the native check.

"use strict";
const fs = require("fs");
const path = require("path");

const moduleDir = process.argv[2];
const { EssentiaWASM, Essentia } = require(path.resolve(moduleDir));
const ess = new Essentia(EssentiaWASM);

function readWav(file) {
  const b = fs.readFileSync(file);
  if (b.toString("ascii", 0, 4) !== "RIFF" || b.toString("ascii", 8, 12) !== "WAVE") throw new Error("not a WAV: " + file);
  let pos = 12, fmt = null, data = null;
  while (pos + 8 <= b.length) {
    const id = b.toString("ascii", pos, pos + 4), size = b.readUInt32LE(pos + 4);
    if (id === "fmt ") fmt = { format: b.readUInt16LE(pos + 8), channels: b.readUInt16LE(pos + 10),
                               rate: b.readUInt32LE(pos + 12), bits: b.readUInt16LE(pos + 22) };
    if (id === "data") data = b.subarray(pos + 8, pos + 8 + size);
    pos += 8 + size + (size & 1);
  }
  if (!fmt || !data || fmt.channels !== 1 || fmt.bits !== 32 || (fmt.format !== 3 && fmt.format !== 0xFFFE))
    throw new Error("expected mono 32-bit float: " + file);
  const x = new Float32Array(data.length / 4);
  for (let i = 0; i < x.length; ++i) x[i] = data.readFloatLE(4 * i);
  return { rate: fmt.rate, x };
}

// In-place radix-2 FFT of re/im (length a power of two).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) { [re[i], re[j]] = [re[j], re[i]]; [im[i], im[j]] = [im[j], im[i]]; }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = -2 * Math.PI / len;
    for (let i = 0; i < n; i += len)
      for (let k = 0; k < len / 2; ++k) {
        const wr = Math.cos(ang * k), wi = Math.sin(ang * k);
        const ar = re[i + k + len / 2], ai = im[i + k + len / 2];
        const tr = ar * wr - ai * wi, ti = ar * wi + ai * wr;
        re[i + k + len / 2] = re[i + k] - tr; im[i + k + len / 2] = im[i + k] - ti;
        re[i + k] += tr; im[i + k] += ti;
      }
  }
}

// vectorToArray refuses an empty vector
const times = (v) => (v.size() === 0 ? [] : Array.from(ess.vectorToArray(v)));

const princarg = (p) => p - 2 * Math.PI * Math.round(p / (2 * Math.PI));

function analyse(file, frame, hop, thresholds, ratios) {
  const { rate, x } = readWav(file);
  const frames = Math.floor(x.length / hop) + 1;
  const hann = new Float32Array(frame);
  for (let i = 0; i < frame; ++i) hann[i] = 0.5 - 0.5 * Math.cos(2 * Math.PI * i / frame);
  const bins = frame / 2 + 1;
  const odf = { hfc: [], flux: [], flux_signed: [], complex: [] };
  let mag1 = new Float32Array(bins), ph1 = new Float32Array(bins), ph2 = new Float32Array(bins);
  const buf = new Float32Array(frame);
  for (let f = 0; f < frames; ++f) {
    const start = f * hop - frame / 2;
    for (let i = 0; i < frame; ++i) {
      const k = start + i;
      buf[i] = k >= 0 && k < x.length ? x[k] : 0;
    }
    const v = ess.arrayToVector(buf);
    const w = ess.Windowing(v, false, frame, "hann").frame;
    const spec = ess.Spectrum(w, frame).spectrum;
    const mag = ess.vectorToArray(spec);
    const re = new Float64Array(frame), im = new Float64Array(frame);
    for (let i = 0; i < frame; ++i) re[i] = buf[i] * hann[i];
    fft(re, im);
    const ph = new Float32Array(bins);
    for (let i = 0; i < bins; ++i) ph[i] = Math.atan2(im[i], re[i]);
    odf.hfc.push(ess.OnsetDetection(spec, spec, "hfc", rate).onsetDetection);
    let flux = 0, signed = 0, cd = 0;
    for (let i = 0; i < bins; ++i) {
      const d = mag[i] - mag1[i];
      if (d > 0) flux += d;
      signed += Math.abs(d);
      // complex domain: distance from the value predicted by the two frames before (magnitude kept,
      // phase advanced at the same rate), counted where the magnitude grows
      const target = princarg(2 * ph1[i] - ph2[i]);
      const dr = mag[i] * Math.cos(ph[i]) - mag1[i] * Math.cos(target);
      const di = mag[i] * Math.sin(ph[i]) - mag1[i] * Math.sin(target);
      if (mag[i] >= mag1[i]) cd += Math.sqrt(dr * dr + di * di);
    }
    odf.flux.push(flux);
    odf.flux_signed.push(signed);
    odf.complex.push(cd);
    ph2 = ph1; ph1 = ph; mag1 = mag;
    v.delete(); w.delete(); spec.delete();
  }
  const sig = ess.arrayToVector(x);
  const rateRes = ess.OnsetRate(sig);
  const onsetrate = times(rateRes.onsets);
  const superflux = {};
  // its times are the starts of its 2048-sample frames: moved to their centres like the others
  for (const r of ratios)
    for (const t of thresholds)
      superflux[r + "/" + t] = times(ess.SuperFluxExtractor(sig, 20, 2048, 256, r, rate, t).onsets).map((s) => s + 1024 / rate);
  sig.delete();
  return { rate, odf, onsetrate, superflux };
}

let input = "";
process.stdin.on("data", (d) => { input += d; });
process.stdin.on("end", () => {
  const req = JSON.parse(input);
  // what SuperFluxPeaks makes of a novelty curve with one clear peak a second (172 frames a second)
  const novelty = new Float32Array(1720);
  for (let i = 86; i < novelty.length; i += 172) novelty[i] = 1;
  const peaks = times(ess.SuperFluxPeaks(ess.arrayToVector(novelty)).peaks);
  const out = { files: [], superfluxpeaks_check: peaks };
  for (const f of req.files) out.files.push(analyse(f, req.frame || 1024, req.hop || 256, req.superflux || [0.05], req.ratio || [16]));
  process.stdout.write(JSON.stringify(out));
});
