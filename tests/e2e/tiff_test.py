"""quorvix-run's TIFF in and out, against tifffile as the independent writer and reader of the
fixtures (with an LZW coder of this file's own: tifffile codes LZW only through a package that
Debian does not ship):
- every compression (none, LZW, Deflate with and without the predictor) x layout (strips,
  tiles cut by the image's edge) x byte order reads the same samples as a PNG of them, and the
  run's outputs are byte for byte those of the PNG's run;
- a TIFF of several pages runs as a sequence, as a raw file of the same frames does, and -o of a
  sequence into one .tif writes one page a frame; --save-input, --diff and --side-by-side write
  TIFF too (16-bit, 8-bit, 8-bit);
- every other kind, pages of two sizes, a compression not read and damaged files are refused
  before Init in one "quorvix-run:" line, with nothing of libtiff's on stderr;
- damaged copies drawn from a fixed seed (cut, bytes flipped, tags rewritten) never crash it.

Usage: tiff_test.py QUORVIX_RUN QUORVIX_CTX DEMO_JSON WORK_DIR DAMAGED_RUNS [LAUNCHER...]
"""
import json
import os
import random
import re
import resource
import struct
import subprocess
import sys
import tempfile
import zlib

import numpy as np
import tifffile

tool, ctx_tool, demo_json, work, damaged_runs = sys.argv[1:6]
launcher = sys.argv[6:]
failures = []
W, H = 37, 23  # odd, so that 16x16 tiles and 5-row strips are cut by the image's edge


def check(ok, what):
    if not ok:
        failures.append(what)


def run(args, cwd, program=None, preexec_fn=None):
    return subprocess.run(launcher + [program or tool] + args, cwd=cwd, capture_output=True,
                          timeout=120, preexec_fn=preexec_fn)


def context(tmp, name, width, height):
    model = json.load(open(demo_json))
    model["graphs"][0]["inputs"][0]["dimensions"] = [1, height, width, 1]
    model["graphs"][0]["outputs"][0]["dimensions"] = [1, height, width, 1]
    json.dump(model, open(os.path.join(tmp, name + ".json"), "w"))
    built = run(["build", name + ".json", "-o", name + ".ctx"], tmp, ctx_tool)
    if built.returncode != 0:
        sys.exit(f"tiff_test: quorvix-ctx build failed: {built.stderr!r}")
    return name + ".ctx"


def png(samples):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + row.astype(">u2").tobytes() for row in samples)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 16, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pgm(samples):
    return b"P5\n%d %d\n65535\n" % (W, H) + samples.astype(">u2").tobytes()


def lzw(data):
    """TIFF's LZW: codes MSB first, 9 to 12 bits wide, widened one code late as libtiff's decoder
    expects, a clear code first and whenever the table is full, EOI last."""
    bits = []

    def put(code, width):
        bits.extend((code >> i) & 1 for i in range(width - 1, -1, -1))

    def fresh():
        return {bytes([i]): i for i in range(256)}, 258, 9

    table, nxt, width = fresh()
    put(256, width)
    w = b""
    for byte in data:
        wc = w + bytes([byte])
        if wc in table:
            w = wc
            continue
        put(table[w], width)
        table[wc] = nxt
        nxt += 1
        if nxt == 4094:
            put(256, width)
            table, nxt, width = fresh()
        elif nxt > (1 << width) - 1:
            width += 1
        w = bytes([byte])
    if w:
        put(table[w], width)
        nxt += 1
        if nxt > (1 << width) - 1 and width < 12:
            width += 1
    put(257, width)
    bits.extend([0] * (-len(bits) % 8))
    return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


# tifffile cuts the strips and tiles and writes the directories; their LZW coding is this file's.
tifffile.TIFF.COMPRESSORS._codecs[5] = lambda data, **_: lzw(
    data if isinstance(data, bytes) else np.ascontiguousarray(data).tobytes())


def write_tiff(path, pages, compression=None, tiled=False, order="<", predictor=False):
    """`pages` as one TIFF, in strips of 5 rows or tiles of 16x16."""
    layout = {"tile": (16, 16)} if tiled else {"rowsperstrip": 5}
    with tifffile.TiffWriter(path, byteorder=order) as t:
        for samples in pages:
            t.write(samples, compression=compression, photometric="minisblack",
                    predictor=predictor or None, **layout)


def ok_run(name, args, cwd):
    r = run(args + ["--log-file", "library.log"], cwd)
    check(r.returncode == 0 and r.stderr == b"", f"{name}: exit {r.returncode}, stderr {r.stderr[-400:]!r}")
    return r.returncode == 0


def refused(name, args, cwd, line, preexec_fn=None):
    before = set(os.listdir(cwd))
    r = run(args, cwd, preexec_fn=preexec_fn)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 1, f"{name}: exit {r.returncode}, stderr {err[-400:]!r}")
    check(re.fullmatch("quorvix-run: " + line + "\n", err) is not None, f"{name}: stderr {err!r}")
    check(b"QnnDspAlgoInit" not in r.stdout, f"{name}: Init ran")
    left = set(os.listdir(cwd)) - before
    check(not left, f"{name}: files left: {sorted(left)}")


def read(path):
    return open(path, "rb").read() if os.path.exists(path) else b""


def ifd_entries(data):
    """(offset of the entry, tag) of the first page's directory of a classic TIFF."""
    order = "<" if data[:2] == b"II" else ">"
    ifd = struct.unpack(order + "I", data[4:8])[0]
    count = struct.unpack(order + "H", data[ifd:ifd + 2])[0]
    return order, [(ifd + 2 + 12 * i, struct.unpack(order + "H", data[ifd + 2 + 12 * i:ifd + 4 + 12 * i])[0])
                   for i in range(count)]


def with_first_value(data, tag, value):
    """`data` with the first value of the first page's `tag`, an array of SHORT or LONG that lies
    outside its entry (a strip table), made `value`."""
    order, entries = ifd_entries(data)
    out = bytearray(data)
    for at, t in entries:
        if t == tag:
            kind, _, where = struct.unpack(order + "HII", data[at + 2:at + 12])
            code = "H" if kind == 3 else "I"
            out[where:where + struct.calcsize(code)] = struct.pack(order + code, value)
            return bytes(out)
    raise KeyError(tag)


def with_tag(data, tag, value):
    """`data` with the first page's `tag` given a SHORT or LONG `value` (the tag must be there)."""
    order, entries = ifd_entries(data)
    out = bytearray(data)
    for at, t in entries:
        if t == tag:
            out[at + 2:at + 12] = struct.pack(order + "HII", 4, 1, value)
            return bytes(out)
    raise KeyError(tag)


rng = np.random.default_rng(25)
frames = [rng.integers(0, 65536, (H, W), dtype=np.uint16) for _ in range(3)]
# The first frame's corners and edges are values whose two bytes differ, so that a byte order
# read the wrong way round shows.
frames[0][0, 0], frames[0][-1, -1] = 0x0102, 0xfe01

with tempfile.TemporaryDirectory(dir=work) as tmp:
    ctx = context(tmp, "m", W, H)
    common = ["--context", ctx, "--frames", "1"]
    open(os.path.join(tmp, "f.png"), "wb").write(png(frames[0]))
    ok_run("PNG", ["f.png", "-o", "png_out.pgm", "--save-input", "png_in.pgm"] + common, tmp)
    check(read(os.path.join(tmp, "png_in.pgm")) == pgm(frames[0]), "the PNG's samples read back")
    png_out = read(os.path.join(tmp, "png_out.pgm"))

    # Every compression x layout x byte order, each read as the PNG of the same samples is.
    for compression in [None, "lzw", "zlib", "zlib+predictor", "lzw+predictor"]:
        for tiled in (False, True):
            for order in ("<", ">"):
                name = f"{compression or 'none'} {'tiles' if tiled else 'strips'} {order}"
                write_tiff(os.path.join(tmp, "f.tif"), [frames[0]],
                           compression.split("+")[0] if compression else None, tiled, order,
                           predictor="predictor" in (compression or ""))
                for n in ("t_out.pgm", "t_in.pgm"):
                    if os.path.exists(os.path.join(tmp, n)):
                        os.unlink(os.path.join(tmp, n))
                if ok_run(name, ["f.tif", "-o", "t_out.pgm", "--save-input", "t_in.pgm"] + common, tmp):
                    check(read(os.path.join(tmp, "t_in.pgm")) == pgm(frames[0]), f"{name}: samples")
                    check(read(os.path.join(tmp, "t_out.pgm")) == png_out, f"{name}: output")

    # Several pages: a sequence, as a raw file of the same frames is; out as one TIFF of pages.
    write_tiff(os.path.join(tmp, "seq.tif"), frames, "zlib", tiled=True, order=">")
    open(os.path.join(tmp, "seq.raw"), "wb").write(b"".join(f.astype("<u2").tobytes() for f in frames))
    seq = ["--context", ctx]
    ok_run("raw sequence", ["seq.raw", "--width", str(W), "--height", str(H), "-o", "raw_out.raw"] + seq, tmp)
    ok_run("TIFF sequence", ["seq.tif", "-o", "tiff_out.raw"] + seq, tmp)
    raw_out = read(os.path.join(tmp, "raw_out.raw"))
    check(len(raw_out) == 3 * W * H * 2, f"the raw sequence's output has {len(raw_out)} bytes")
    check(read(os.path.join(tmp, "tiff_out.raw")) == raw_out, "the TIFF sequence's output")
    if ok_run("TIFF sequence out", ["seq.tif", "-o", "out.tif"] + seq, tmp):
        pages = tifffile.TiffFile(os.path.join(tmp, "out.tif")).pages
        check(len(pages) == 3, f"out.tif has {len(pages)} pages")
        want = np.frombuffer(raw_out, "<u2").reshape(3, H, W)
        for i, page in enumerate(pages):
            a = page.asarray()
            check(a.dtype == np.uint16 and page.photometric == 1 and np.array_equal(a, want[i]),
                  f"out.tif page {i + 1}")
    # A page that does not decode is refused before Init, as a folder's file is, the page named;
    # the earlier file keeps its bytes and no temporary is left beside it.
    write_tiff(os.path.join(tmp, "bad.tif"), frames, "zlib")
    with tifffile.TiffFile(os.path.join(tmp, "bad.tif")) as t:
        at = t.pages[2].dataoffsets[0]
    bad = bytearray(read(os.path.join(tmp, "bad.tif")))
    bad[at:at + 16] = b"\xff" * 16
    open(os.path.join(tmp, "bad.tif"), "wb").write(bytes(bad))
    open(os.path.join(tmp, "kept.tif"), "wb").write(b"the earlier file")
    before = set(os.listdir(tmp))
    r = run(["bad.tif", "-o", "kept.tif", "--log-file", "library.log"] + seq, tmp)
    err = r.stderr.decode(errors="replace")
    check(r.returncode == 1 and re.fullmatch(r"quorvix-run: bad\.tif: page 3: a damaged TIFF file "
                                             r"\(libtiff: [^\n]*\); give an undamaged file\n", err),
          f"a page that does not decode: exit {r.returncode}, stderr {err!r}")
    check(b"QnnDspAlgoInit" not in r.stdout, "a page that does not decode: Init ran")
    check(read(os.path.join(tmp, "kept.tif")) == b"the earlier file", "kept.tif was replaced")
    check(set(os.listdir(tmp)) == before, f"files left: {sorted(set(os.listdir(tmp)) - before)}")

    # An uncompressed TIFF's size is known before Init: 3 pages of samples and a directory each
    # (8 + 3 x (37 x 23 x 2 + 138) bytes) over a file-size limit are refused, as a raw file's are.
    def file_size_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, resource.RLIM_INFINITY))
    refused("a TIFF of pages over ulimit -f", ["seq.tif", "-o", "big.tif"] + seq, tmp,
            r"the output big\.tif \(-o\) will be 5528 bytes, over the file-size limit \(ulimit -f\) "
            r"of 4096 bytes; raise the limit \(ulimit -f unlimited\) or give fewer --frames",
            preexec_fn=file_size_limit)

    # The pictures and the saved input as TIFF: the same samples as their PGMs.
    # The demo model changes the frame: the output is compared with the input to make --diff.
    pictures = ["f.png", "--expect", "f.png", "--tolerance", "65535", "--frames", "1", "--context", ctx, "-o", "o.tif"]
    ok_run("pictures as PGM", pictures + ["--save-input", "s.pgm", "--diff", "d.pgm", "--side-by-side", "b.pgm"], tmp)
    ok_run("pictures as TIFF", pictures + ["--save-input", "s.tif", "--diff", "d.tif", "--side-by-side", "b.tif"], tmp)
    check(np.array_equal(tifffile.imread(os.path.join(tmp, "o.tif")),
                         np.frombuffer(png_out[-W * H * 2:], ">u2").reshape(H, W)), "-o o.tif")
    for stem, dtype in (("s", ">u2"), ("d", "u1"), ("b", "u1")):
        p = read(os.path.join(tmp, stem + ".pgm"))
        t = tifffile.imread(os.path.join(tmp, stem + ".tif"))
        check(t.dtype == np.dtype(dtype).newbyteorder("=") and
              t.tobytes() == np.frombuffer(p[len(p) - t.size * t.itemsize:], dtype).astype(t.dtype).tobytes(),
              f"{stem}.tif against {stem}.pgm")

    # Refused before Init, each in one line that says what the file is and what is read.
    reads = r"; quorvix-run reads 16-bit grayscale TIFF \(one sample per pixel, 0 is black\)"
    kinds = [
        ("8-bit", frames[0].astype(np.uint8), {}, "8-bit grayscale TIFF"),
        ("RGB", np.stack([frames[0]] * 3, axis=-1), {"photometric": "rgb"}, "16-bit RGB TIFF"),
        ("float", frames[0].astype(np.float32), {}, "32-bit floating-point grayscale TIFF"),
        ("signed", frames[0].astype(np.int16), {}, "16-bit signed grayscale TIFF"),
        ("1-bit", frames[0] > 30000, {}, r"1-bit grayscale \(0 is white\) TIFF"),
        ("white is 0", frames[0], {"photometric": "miniswhite"}, r"16-bit grayscale \(0 is white\) TIFF"),
        ("two samples", np.stack([frames[0]] * 2, axis=-1), {"photometric": "minisblack", "planarconfig": "contig"},
         "16-bit grayscale with 2 samples per pixel TIFF"),
        ("palette", frames[0].astype(np.uint8), {"photometric": "palette", "colormap": np.zeros((3, 256), "u2")},
         "8-bit palette TIFF"),
        ("RGBA", np.stack([frames[0].astype(np.uint8)] * 4, axis=-1),
         {"photometric": "rgb", "extrasamples": ["unassalpha"]}, "8-bit RGBA TIFF"),
    ]
    for name, samples, extra, said in kinds:
        tifffile.imwrite(os.path.join(tmp, "k.tif"), samples, **extra)
        refused(name, ["k.tif"] + common, tmp, r"k\.tif: " + said + reads)
    # No Photometric tag: its entry made Threshholding (263, the next tag, so the order holds).
    tifffile.imwrite(os.path.join(tmp, "k.tif"), frames[0])
    data = bytearray(read(os.path.join(tmp, "k.tif")))
    order, entries = ifd_entries(bytes(data))
    at = next(at for at, tag in entries if tag == 262)
    data[at:at + 12] = struct.pack(order + "HHII", 263, 3, 1, 1)
    open(os.path.join(tmp, "k.tif"), "wb").write(bytes(data))
    refused("no Photometric tag", ["k.tif"] + common, tmp,
            r"k\.tif: 16-bit TIFF with no Photometric tag \(it does not say whether 0 is black\)" + reads)
    with tifffile.TiffWriter(os.path.join(tmp, "k.tif")) as t:
        t.write(frames[0])
        t.write(frames[1])
        t.write(frames[2][:10, :20])
    refused("pages of two sizes", ["k.tif"] + common, tmp,
            r"k\.tif: page 3 is 20x10, but page 1 is 37x23: every page of a TIFF sequence has one "
            r"size \(give its pages as files of their own\)")
    tifffile.imwrite(os.path.join(tmp, "plain.tif"), frames[0], rowsperstrip=5)
    plain = read(os.path.join(tmp, "plain.tif"))
    # A TIFF says its own layout and size, as a PNG does: raw options that contradict it are refused.
    refused("--raw-format", ["plain.tif", "--raw-format", "raw10"] + common, tmp,
            r"plain\.tif is a TIFF file, which says its own sample layout: --raw-format and "
            r"--row-bytes are for a raw input only; leave them out")
    for image in ("plain.tif", "f.png"):
        refused(f"--width for {image}", [image, "--width", "10"] + common, tmp,
                re.escape(image) + r" is 37x23, which --width 10 contradicts: an image file says its "
                r"own size \(--width and --height size a raw file\); leave them out or give its size")
    # A TIFF is written with seeks: a pipe of a .tif name is refused before Init, not after it.
    os.mkfifo(os.path.join(tmp, "pipe.tif"))
    # A reader holds the pipe open, so that a run that writes into it does not wait for one.
    reader = os.open(os.path.join(tmp, "pipe.tif"), os.O_RDONLY | os.O_NONBLOCK)
    refused("-o into a pipe", ["plain.tif", "-o", "pipe.tif"] + common, tmp,
            r"-o pipe\.tif: is a pipe, and a TIFF is written with seeks \(its directories are "
            r"linked back once written\); give -o a regular file's name, or a \.pgm or raw name "
            r"for a pipe")
    os.close(reader)
    os.unlink(os.path.join(tmp, "pipe.tif"))
    open(os.path.join(tmp, "k.tif"), "wb").write(with_tag(plain, 259, 32773))
    refused("PackBits", ["k.tif"] + common, tmp,
            r"k\.tif: page 1 is compressed with PackBits; quorvix-run reads TIFF uncompressed, "
            r"LZW or Deflate \(save it with one of those\)")
    open(os.path.join(tmp, "k.tif"), "wb").write(plain[:len(plain) // 2])
    refused("cut", ["k.tif"] + common, tmp,
            r"k\.tif: a truncated TIFF file \(page 1's strip \d+ runs to byte \d+, but the file has "
            r"\d+ bytes\); give the whole file")
    open(os.path.join(tmp, "k.tif"), "wb").write(b"P5\n37 23\n65535\n" + bytes(2 * W * H))
    refused("not a TIFF", ["k.tif"] + common, tmp,
            r"k\.tif: not a readable TIFF file \(.*\); give an undamaged file")
    # libtiff itself warns of a strip table that does not add up: damage.
    open(os.path.join(tmp, "k.tif"), "wb").write(with_first_value(plain, 279, 10))
    refused("a strip's byte count that lies", ["k.tif"] + common, tmp,
            r"k\.tif: a damaged TIFF file \(libtiff: .*StripByteCounts.*\); give an undamaged file")
    # A 2 KB file whose header claims the 4000x3000 pixels that a model takes, in one strip:
    # refused before 24 MB are allocated and decoded for it.
    tifffile.imwrite(os.path.join(tmp, "k.tif"), frames[0], compression="zlib", rowsperstrip=H)
    claims = read(os.path.join(tmp, "k.tif"))
    for tag, value in ((256, 4000), (257, 3000), (278, 3000)):  # width, height, rows per strip
        claims = with_tag(claims, tag, value)
    open(os.path.join(tmp, "k.tif"), "wb").write(claims)
    refused("a size the file cannot hold", ["k.tif", "--context", context(tmp, "big", 4000, 3000)],
            tmp, r"k\.tif: page 1 claims 4000x3000 pixels, more than its strip 0's \d+ bytes can "
            r"hold; the file is truncated or damaged")
    # Tiles that claim a million pixels a side: the tile's size is the lie the line names.
    write_tiff(os.path.join(tmp, "k.tif"), [frames[0]], tiled=True)
    claims = read(os.path.join(tmp, "k.tif"))
    for tag in (322, 323):  # tile width, tile length
        claims = with_tag(claims, tag, 1 << 20)
    open(os.path.join(tmp, "k.tif"), "wb").write(claims)
    refused("tiles larger than their bytes", ["k.tif"] + common, tmp,
            r"k\.tif: page 1's tiles claim 1048576x1048576 pixels each, more than its tile 0's "
            r"512 bytes can hold; the file is truncated or damaged")

    # Damaged copies never crash it: accepted (a flipped sample is still a frame) or refused
    # in the tool's own lines, before Init or at the frame whose page does not decode.
    write_tiff(os.path.join(tmp, "lzw.tif"), frames[:2], "lzw", tiled=False, order="<")
    write_tiff(os.path.join(tmp, "zip.tif"), frames[:2], "zlib", tiled=True, order=">")
    sources = [read(os.path.join(tmp, "lzw.tif")), read(os.path.join(tmp, "zip.tif"))]
    draw = random.Random(25)
    for i in range(int(damaged_runs)):
        data = bytearray(draw.choice(sources))
        how = draw.choice(["cut", "flip", "tag"])
        if how == "cut":
            del data[draw.randrange(8, len(data)):]
        elif how == "flip":
            for _ in range(draw.randint(1, 8)):
                data[draw.randrange(len(data))] ^= 1 << draw.randrange(8)
        else:
            order, entries = ifd_entries(bytes(data))
            at, _ = draw.choice(entries)
            data[at + 8:at + 12] = struct.pack(order + "I", draw.choice([0, 1, 2, 0xffff, 0x7fffffff,
                                                                         0xffffffff, draw.randrange(1 << 32)]))
        open(os.path.join(tmp, "fuzz.tif"), "wb").write(bytes(data))
        r = run(["fuzz.tif", "-o", "fuzz_out.raw", "--log-file", "library.log"] + seq, tmp)
        err = r.stderr.decode(errors="replace")
        name = f"damaged copy {i} ({how})"
        check(r.returncode in (0, 1), f"{name}: exit {r.returncode}, stderr {err[-600:]!r}")
        check(re.fullmatch(r"(quorvix-run: [^\n]*\n)*", err) is not None, f"{name}: stderr {err!r}")

for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print("tiff_test: all passed")
