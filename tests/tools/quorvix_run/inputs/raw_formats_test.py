"""quorvix-run reads the same pixels from every input format alike: a folder of 16-bit PNGs, u16le,
u16be, RAW10 and RAW12 raw files, with and without padded rows (--row-bytes), at widths where the
row's end cuts a packed group (1, 3, 5, 7, 4097), two frames a file. Every run's output must be
byte-identical to the PNG run's. The packed files come from a packer written here from the
packing rule (numpy), not from quorvix-run's code; padding and the unused pixels of a cut group
are filled with junk that a reader taking them for pixels would show. And what is refused
before Init, with its numbers: a packed file that is no whole number of frames, a --row-bytes
shorter than the packed row, a --bit-width that contradicts the packed samples' own, a raw layout
given for an image file (PNG, PGM, a folder of them) or the demo.

Usage: raw_formats_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR [LAUNCHER...]
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

try:
    import numpy as np
except ImportError as e:
    sys.exit(f"raw_formats_test: {e}; numpy for Debian's /usr/bin/python3 is missing: run "
             "scripts/setup.sh (it installs python3-numpy)")

tool, ctx_tool, demo_json, work = sys.argv[1:5]
launcher = sys.argv[5:]
failures = []
rng = np.random.default_rng(25)


def check(ok, what):
    if not ok:
        failures.append(what)


def run(args, cwd, program=None):
    return subprocess.run(launcher + [program or tool] + args, cwd=cwd, capture_output=True,
                          timeout=300)


def context(tmp, width, height):
    name = f"m{width}x{height}"
    model = json.load(open(demo_json))
    for tensor in (model["graphs"][0]["inputs"][0], model["graphs"][0]["outputs"][0]):
        tensor["dimensions"] = [1, height, width, 1]
    json.dump(model, open(os.path.join(tmp, name + ".json"), "w"))
    built = run(["build", name + ".json", "-o", name + ".ctx"], tmp, ctx_tool)
    if built.returncode != 0:
        sys.exit(f"raw_formats_test: quorvix-ctx build failed: {built.stderr.decode()}")
    return name + ".ctx"


def png(img):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    h, w = img.shape
    rows = b"".join(b"\0" + row.astype(">u2").tobytes() for row in img)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 16, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def junk(shape):
    return rng.integers(0, 256, shape, dtype=np.uint8)


def pack(img, bits):
    """MIPI CSI-2 packing of one frame's rows: RAW10 four pixels in five bytes (the high 8 bits of
    each, then their low 2 bits, pixel 0 in bits 1:0), RAW12 two in three (the high 8 bits of
    each, then their low 4 bits, pixel 0 in bits 3:0). A row ends with a whole group; the pixels
    past the width hold junk."""
    h, w = img.shape
    per = 4 if bits == 10 else 2
    groups = -(-w // per)
    full = (junk((h, groups * per)).astype(np.uint16) << 2) & (2 ** bits - 1)
    full[:, :w] = img
    g = full.reshape(h, groups, per)
    high = (g >> (bits - 8)).astype(np.uint8)
    low_bits = bits - 8
    low = np.zeros((h, groups), dtype=np.uint16)
    for k in range(per):
        low |= (g[:, :, k] & (2 ** low_bits - 1)) << (low_bits * k)
    return np.concatenate([high, low.astype(np.uint8)[:, :, None]], axis=2).reshape(h, -1)


def padded(rows, extra):
    """Rows followed by `extra` bytes of junk each."""
    return np.concatenate([rows, junk((rows.shape[0], extra))], axis=1) if extra else rows


def u16(img, order):
    h, w = img.shape
    return np.frombuffer(img.astype(order + "u2").tobytes(), dtype=np.uint8).reshape(h, 2 * w)


def frames_file(path, frames, layout):
    with open(path, "wb") as f:
        for frame in frames:
            f.write(np.ascontiguousarray(layout(frame)).tobytes())


# Each input format: its name, what it makes of a frame (byte rows), and its options. The 10-bit
# frames go through every format that holds them, the 12-bit frames through RAW12.
# A TIFF reader joins here as a row that writes the frames as one multi-page .tiff.
FORMATS = {
    10: [("u16le.raw", lambda f: u16(f, "<"), []),
         ("u16be.raw", lambda f: u16(f, ">"), ["--raw-format", "u16be"]),
         ("u16le_padded.raw", lambda f: padded(u16(f, "<"), 3), ["--row-bytes", "{u16+3}"]),
         ("raw10.raw", lambda f: pack(f, 10), ["--raw-format", "raw10"]),
         ("raw10_padded.raw", lambda f: padded(pack(f, 10), 11),
          ["--raw-format", "raw10", "--row-bytes", "{raw10+11}"])],
    12: [("raw12.raw", lambda f: pack(f, 12), ["--raw-format", "raw12"]),
         ("raw12_padded.raw", lambda f: padded(pack(f, 12), 1),
          ["--raw-format", "raw12", "--row-bytes", "{raw12+1}"])],
}


def row_bytes(text, width):
    m = re.fullmatch(r"\{(\w+)\+(\d+)\}", text)
    if not m:
        return text
    base = {"u16": 2 * width, "raw10": -(-width // 4) * 5, "raw12": -(-width // 2) * 3}[m[1]]
    return str(base + int(m[2]))


with tempfile.TemporaryDirectory(dir=work) as tmp:
    for width, height in [(1, 3), (3, 2), (5, 3), (7, 2), (4097, 2)]:
        ctx = context(tmp, width, height)
        size = ["--width", str(width), "--height", str(height), "--context", ctx]
        for bits, formats in FORMATS.items():
            frames = [rng.integers(0, 2 ** bits, (height, width), dtype=np.uint16) for _ in range(2)]
            # Full-scale values at the corners: the top bit and the low bits of each sample's
            # group are where a packing taken wrongly shows first.
            frames[0][0, 0] = frames[0][-1, -1] = 2 ** bits - 1
            folder = os.path.join(tmp, f"png_{width}_{bits}")
            os.mkdir(folder)
            for i, frame in enumerate(frames):
                open(os.path.join(folder, f"f{i}.png"), "wb").write(png(frame))
            reference = f"ref_{width}_{bits}.raw"
            r = run([folder, "-o", reference, "--bit-width", str(bits)] + size, tmp)
            if r.returncode != 0:
                failures.append(f"{width}x{height} PNG: exit {r.returncode}: {r.stderr.decode()}")
                continue
            for name, layout, options in formats:
                case = f"{width}x{height} {bits}-bit {name}"
                frames_file(os.path.join(tmp, name), frames, layout)
                options = [row_bytes(o, width) for o in options]
                # Packed samples set --bit-width themselves; the 16-bit ones are told.
                packed = "raw10" in options or "raw12" in options
                given = [] if packed else ["--bit-width", str(bits)]
                r = run([name, "-o", "out.raw", "--expect", reference, "--json", "out.json"] +
                        size + options + given, tmp)
                if r.returncode != 0:
                    # 3: the output differs from the PNG frames' (--expect says by how much).
                    said = r.stdout if r.returncode == 3 else r.stderr
                    failures.append(f"{case}: exit {r.returncode}: {said.decode()[-400:]}")
                    continue
                same = open(os.path.join(tmp, "out.raw"), "rb").read() == \
                    open(os.path.join(tmp, reference), "rb").read()
                check(same, f"{case}: the output differs from the PNG frames' output")
                compared = json.load(open(os.path.join(tmp, "out.json")))["comparison"]
                check(compared["bitWidth"] == bits,
                      f"{case}: --bit-width settled as {compared['bitWidth']}, not {bits}")

    ctx = context(tmp, 5, 3)
    size = ["--width", "5", "--height", "3", "--context", ctx]
    open(os.path.join(tmp, "long.raw"), "wb").write(bytes(2 * 30 + 1))
    open(os.path.join(tmp, "two.raw"), "wb").write(bytes(2 * 24))
    # An image file with a raw layout: refused, not read with only --bit-width taken from it.
    image = rng.integers(0, 65536, (3, 5), dtype=np.uint16)
    open(os.path.join(tmp, "i.png"), "wb").write(png(image))
    open(os.path.join(tmp, "i.pgm"), "wb").write(b"P5\n5 3\n65535\n" + image.astype(">u2").tobytes())
    os.makedirs(os.path.join(tmp, "pngs"), exist_ok=True)
    open(os.path.join(tmp, "pngs", "0.png"), "wb").write(png(image))
    own = r" file, which says its own sample layout: --raw-format and --row-bytes are for a raw input only; leave them out"
    rows = [
        ("a PNG with --raw-format raw10", ["i.png", "--raw-format", "raw10"], r"i\.png is a PNG" + own),
        ("a PGM with --raw-format raw12", ["i.pgm", "--raw-format", "raw12"], r"i\.pgm is a PGM" + own),
        ("a PNG with --row-bytes", ["i.png", "--row-bytes", "12"], r"i\.png is a PNG" + own),
        ("a folder of PNGs with --raw-format raw10", ["pngs", "--raw-format", "raw10"],
         r"pngs/0\.png is an image file of the input folder, which says its own sample layout: "
         r"--raw-format and --row-bytes are for raw files only; leave them out"),
        ("the demo with --raw-format raw12", ["--raw-format", "raw12"],
         r"--raw-format and --row-bytes are for a raw input, and the demo reads none; give the raw "
         r"file as the input, or leave them out"),
        ("a RAW10 file of no whole number of frames", ["long.raw", "--raw-format", "raw10"],
         r"long\.raw: 61 bytes are 2 whole raw10 5x3 frames of 30 bytes \(rows of 10 bytes\)"
         r" and 1 byte more; a raw file holds whole frames \(check --width, --height, --raw-format"
         r" and --row-bytes\)"),
        ("a RAW12 file with padded rows of no whole number of frames",
         ["two.raw", "--raw-format", "raw12", "--row-bytes", "10"],
         r"two\.raw: 48 bytes are 1 whole raw12 5x3 frame of 30 bytes \(rows of 10 bytes\) and 18"
         r" bytes more; a raw file holds whole frames \(check --width, --height, --raw-format and"
         r" --row-bytes\)"),
        ("--row-bytes shorter than a RAW12 row", ["two.raw", "--raw-format", "raw12",
                                                    "--row-bytes", "8"],
         r"two\.raw: --row-bytes 8 is shorter than a raw12 row of 5 pixels, 9 bytes; give "
         r"--row-bytes 9 or more \(the row and its padding\), or leave it out for rows without "
         r"padding"),
        ("--row-bytes shorter than a u16 row", ["two.raw", "--row-bytes", "9"],
         r"two\.raw: --row-bytes 9 is shorter than a u16le row of 5 pixels, 10 bytes; give "
         r"--row-bytes 10 or more \(the row and its padding\), or leave it out for rows without "
         r"padding"),
        ("--bit-width against RAW12", ["two.raw", "--raw-format", "raw12", "--bit-width", "10"],
         r"--bit-width 10 contradicts --raw-format raw12, whose samples have 12 bits; give "
         r"--bit-width 12 or leave it out"),
    ]
    for name, args, line in rows:
        before = set(os.listdir(tmp))
        r = run(args + size + ["-o", "refused.raw"], tmp)
        err = r.stderr.decode()
        check(r.returncode == 1, f"{name}: exit {r.returncode}, stderr {err[-300:]!r}")
        check(re.fullmatch("quorvix-run: " + line + "\n", err) is not None, f"{name}: stderr {err!r}")
        check(b"QnnDspAlgoInit" not in r.stdout, f"{name}: Init ran")
        check(set(os.listdir(tmp)) == before, f"{name}: files left: {set(os.listdir(tmp)) - before}")

for f in failures:
    print("FAIL:", f)
print(f"raw_formats_test: {len(failures)} failure(s)")
sys.exit(1 if failures else 0)
