"""Reads NIfTI displacement fields with nibabel and prints, as JSON, what a
user's script sees: shape, intent, affine, per-component sums and the vectors
at given voxels.

Usage: read_fields_nibabel.py I,J,K[;I,J,K...] FIELD...
"""
import json
import sys

import nibabel
import numpy

voxels = [tuple(int(v) for v in item.split(",")) for item in sys.argv[1].split(";")]
report = {}
for path in sys.argv[2:]:
    image = nibabel.load(path)
    data = numpy.asarray(image.dataobj)
    report[path] = {
        "shape": list(data.shape),
        "dtype": str(data.dtype),
        "intent": image.header.get_intent()[0],
        "units": image.header.get_xyzt_units()[0],
        "affine": image.affine.tolist(),
        "sums": [float(data[..., c].astype(numpy.float64).sum()) for c in range(data.shape[-1])],
        "vectors": [[float(x) for x in data[i, j, k, 0, :]] for (i, j, k) in voxels],
    }
print(json.dumps(report))
