"""A 2-case cohort of the small phantom with drawn acquisitions through
Snakemake: each case is exported through the protocol drawn for it, the
manifest lists the protocols, and the gallery captions say how each overlay's
image was acquired.

QUELLIX_BIN names the directory of the built commands."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SNAKEFILE = os.path.join(HERE, "..", "..", "workflow", "Snakefile")
sys.path.insert(0, HERE)

import cohort_checks  # noqa: E402

TOOLS = ("quellix", "quellix-phantom", "quellix-seed", "quellix-export")

COHORT = """\
cases: 2
seed: 17
threads: 1
bin: {bin}
anatomy:
  phantom: {{preset: small, seed: 1}}
parameters:
  tumor-radius: 9
  infiltration-iterations: 2
export: {{layout: brats2023}}
acquisition:
  preset: [2d-5mm-axial, 3d-1mm-motion]
  all:
    snr: {{min: 10, max: 40, scale: log}}
    bias_strength: {{min: 0.1, max: 0.5}}
  flair:
    slice_thickness_mm: {{min: 3, max: 6}}
    slice_orientation: [coronal, sagittal]
"""


class AcquisitionCohort(unittest.TestCase):
    def setUp(self):
        self.bin = os.environ.get("QUELLIX_BIN", "")
        missing = [t for t in TOOLS if not os.access(os.path.join(self.bin, t), os.X_OK)]
        if missing:
            self.fail(f"the cohort needs {', '.join(missing)} in QUELLIX_BIN={self.bin!r}")
        self.work = tempfile.mkdtemp(prefix="cohort-acquisition-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cohort = os.path.join(self.work, "cohort.yaml")
        with open(self.cohort, "w") as stream:
            stream.write(COHORT.format(bin=self.bin))

    def test_cases_get_their_drawn_acquisitions(self):
        command = ["snakemake", "-s", SNAKEFILE, "--configfile", self.cohort, "--directory", self.work, "--cores", "2"]
        result = subprocess.run(command, capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, f"{result.stdout}\n{result.stderr}")
        # The drawn protocols against the case descriptions, and the manifest's columns.
        rows = cohort_checks.check_cohort(self.work, self.cohort)
        protocols = [json.loads(rows[case]["acquisition"]) for case in ("case-0000", "case-0001")]
        self.assertEqual([p["preset"] for p in protocols], ["2d-5mm-axial", "3d-1mm-motion"])
        self.assertEqual([p["flair"]["slice_orientation"] for p in protocols], ["coronal", "sagittal"])
        self.assertNotEqual(protocols[0]["t1"]["snr"], protocols[0]["t2"]["snr"])
        self.assertNotEqual(protocols[0]["seed"], protocols[1]["seed"])
        for case in ("case-0000", "case-0001"):
            with open(os.path.join(self.work, "acquisition", f"{case}.json"), encoding="utf-8") as stream:
                self.assertEqual(json.load(stream), json.loads(rows[case]["acquisition"]))
        # Different scanners give different images of the same anatomy and tumour parameters.
        self.assertNotEqual(rows["case-0000"]["sha256_t1"], rows["case-0001"]["sha256_t1"])
        with open(os.path.join(self.work, "gallery.html"), encoding="utf-8") as stream:
            gallery = stream.read()
        snr = [protocols[i]["t1c"]["snr"] for i in range(2)]
        self.assertIn(f"T1c: 5 mm axial slices (gaussian), in-plane 1 x 1 mm, SNR {snr[0]:g}", gallery)
        self.assertIn("(preset 2d-5mm-axial)", gallery)
        self.assertIn(f"SNR {snr[1]:g}", gallery)
        self.assertIn("motion 1.5 mm x 2 (preset 3d-1mm-motion)", gallery)

    def test_cohort_knows_the_export_presets(self):
        result = subprocess.run([os.path.join(self.bin, "quellix-export"), "--help"], capture_output=True, text=True)
        listed = result.stdout.split("with a named protocol:\n")[1].split("  --acquisition-seed")[0]
        names = [line.split()[0] for line in listed.splitlines() if line.strip()]
        self.assertEqual(tuple(names), cohort_checks.cohortlib.ACQUISITION_PRESETS)


if __name__ == "__main__":
    unittest.main()
