"""16-bit binary PGM (P5) files, big-endian as the format has them, for the tools' tests."""
import numpy as np


def write_pgm(path, img):
    h, w = img.shape
    with open(path, "wb") as f:
        f.write(b"P5\n%d %d\n65535\n" % (w, h))
        f.write(img.astype(">u2").tobytes())


def read_pgm(path):
    data = open(path, "rb").read()
    magic, w, h, maxval, rest = data.split(maxsplit=4)
    assert magic == b"P5" and maxval == b"65535", f"{path} is not a 16-bit PGM"
    return np.frombuffer(rest, dtype=">u2", count=int(w) * int(h)).reshape(int(h), int(w))
