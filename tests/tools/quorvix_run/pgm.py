"""16-bit binary PGM (P5) files, big-endian as the format has them, for the tools' tests."""
import numpy as np


def write_pgm(path, img):
    h, w = img.shape
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (w, h))
        f.write(img.astype(">u2").tobytes())


def read_pgm(path):
    data = open(path, "rb").read()
    # The header's four fields, then exactly one whitespace byte: the samples that follow may
    # begin with bytes that are whitespace too (0x20 is the high byte of 8192 to 8447).
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    magic, w, h, maxval = fields
    assert magic == b"P5" and maxval == b"65535", f"{path} is not a 16-bit PGM"
    rest = data[at + 1:]
    return np.frombuffer(rest, dtype=">u2", count=int(w) * int(h)).reshape(int(h), int(w))
