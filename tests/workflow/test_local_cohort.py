"""A 3-case cohort of the small phantom through Snakemake on 2 local cores:
the manifest and the exported cases, a case rebuilt alone after its outputs
were deleted (with the same bits), nothing to do on a second full rerun, and
the gallery page and the report with every overlay and the manifest; with
the registration ground truth of every case.

QUELLIX_BIN names the directory of the built commands."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SNAKEFILE = os.path.join(HERE, "..", "..", "workflow", "Snakefile")
sys.path.insert(0, HERE)

import cohort_checks  # noqa: E402

TOOLS = ("quellix", "quellix-phantom", "quellix-seed", "quellix-export", "quellix-preview")

COHORT = """\
cases: 3
seed: 5
threads: 1
bin: {bin}
anatomy:
  phantom: {{preset: small, seed: [1, 2]}}
parameters:
  tumor-radius: {{min: 8, max: 11}}
  deformation-initial-pressure: {{min: 2, max: 6, scale: log}}
  infiltration-iterations: [2, 3]
  infiltration-early-time: {{min: 0.5, max: 2}}
  contrast-enhancement-type: [ring, uniform]
export: {{layout: brats2021, registration: true}}
"""


def job_counts(dry_run_output):
    """Rule -> number of jobs, from the job table of a dry run."""
    counts = {}
    table = dry_run_output.split("Job stats:")[1].split("\n\n")[0]
    for line in table.splitlines()[3:]:
        fields = line.split()
        if len(fields) == 4 and fields[0] != "total":
            counts[fields[0]] = int(fields[1])
    return counts


class LocalCohort(unittest.TestCase):
    def setUp(self):
        self.bin = os.environ.get("QUELLIX_BIN", "")
        missing = [t for t in TOOLS if not os.access(os.path.join(self.bin, t), os.X_OK)]
        if missing:
            self.fail(f"the cohort needs {', '.join(missing)} in QUELLIX_BIN={self.bin!r}")
        self.work = tempfile.mkdtemp(prefix="cohort-local-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.cohort = os.path.join(self.work, "cohort.yaml")
        with open(self.cohort, "w") as stream:
            stream.write(COHORT.format(bin=self.bin))

    def snakemake(self, *arguments, env=None):
        command = ["snakemake", "-s", SNAKEFILE, "--configfile", self.cohort, "--directory", self.work,
                   "--cores", "2"] + list(arguments)
        result = subprocess.run(command, capture_output=True, text=True, timeout=900, env=env)
        self.assertEqual(result.returncode, 0, f"{' '.join(command)}\n{result.stdout}\n{result.stderr}")
        return result.stdout + result.stderr

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def test_cohort_runs_resumes_and_reports(self):
        self.snakemake()
        rows = cohort_checks.check_cohort(self.work, self.cohort)
        self.assertEqual(sorted(os.listdir(self.path("datasets"))), ["phantom-small-1", "phantom-small-2"])
        self.assertEqual(sorted(os.listdir(self.path("cases"))),
                         ["case-0000", "case-0001", "case-0002", "datalist.json", "metadata"])
        with open(self.path("cases", "datalist.json"), encoding="utf-8") as stream:
            listed = [entry["label"] for entry in json.load(stream)["training"]]
        self.assertEqual(listed, [f"case-000{i}/case-000{i}_seg.nii.gz" for i in range(3)])

        # One case's outputs deleted: only that case is made again, with the same bits.
        kept = self.path("runs", "case-0000", "case-0000_T1.mha")
        kept_time = os.stat(kept).st_mtime_ns
        shutil.rmtree(self.path("runs", "case-0001"))
        shutil.rmtree(self.path("cases", "case-0001"))
        planned = self.snakemake("-n")
        self.assertEqual(job_counts(planned), {"all": 1, "simulate": 1, "export": 1, "manifest": 1, "gallery": 1}, planned)
        self.assertEqual(set(re.findall(r"wildcards: case=(\S+)", planned)), {"case-0001"})
        self.snakemake()
        rebuilt = cohort_checks.check_cohort(self.work, self.cohort)
        self.assertEqual(os.stat(kept).st_mtime_ns, kept_time)
        for column in (c for c in rows["case-0001"] if c.startswith("sha256_") or c.startswith("volume_")):
            self.assertEqual(rebuilt["case-0001"][column], rows["case-0001"][column], column)

        # A second full rerun has nothing to do.
        self.assertIn("Nothing to be done", self.snakemake("-n"))
        self.assertIn("Nothing to be done", self.snakemake())

        # The gallery and the report embed every case's overlay and the manifest.
        with open(self.path("gallery.html"), encoding="utf-8") as stream:
            gallery = stream.read()
        self.assertEqual(gallery.count('src="data:image/png;base64,'), 3)
        for case in ("case-0000", "case-0001", "case-0002"):
            self.assertIn(f"<td>{case}</td>", gallery)
        environment = dict(os.environ, PYTHONPATH=os.path.join(HERE, "offline"))
        self.snakemake("--report", self.path("report.html"), env=environment)
        with open(self.path("report.html"), encoding="utf-8") as stream:
            report = stream.read()
        for case in ("case-0000", "case-0001", "case-0002"):
            self.assertIn(f"{case}_overlay.png", report)
        self.assertIn("manifest.tsv", report)


if __name__ == "__main__":
    unittest.main()
