"""numpy computing kra_diff's figures for an f32 pair, timed from the file
reads to the last figure (the interpreter's start and the import are not
counted). Prints the seconds, then the figures.

diff_numpy.py DUMP GOLDEN ATOL RTOL
"""
import sys
import time

import numpy as np

dump_path, golden_path, atol, rtol = sys.argv[1], sys.argv[2], float(sys.argv[3]), float(sys.argv[4])
start = time.perf_counter()
dump = np.fromfile(dump_path, dtype=np.float32).astype(np.float64)
golden = np.fromfile(golden_path, dtype=np.float32).astype(np.float64)
passed = np.allclose(dump, golden, rtol=rtol, atol=atol)
error = np.abs(dump - golden)
worst = int(np.argmax(error))
max_error = float(error[worst])
cosine = float(np.dot(dump, golden) / np.sqrt(np.dot(dump, dump) * np.dot(golden, golden)))
snr = float(10 * np.log10(np.dot(golden, golden) / np.dot(error, error)))
seconds = time.perf_counter() - start
print(f"{seconds:.6f}")
print(f"pass {passed} max {max_error:.6g} at {worst} cosine {cosine:.6g} snr {snr:.6g}")
