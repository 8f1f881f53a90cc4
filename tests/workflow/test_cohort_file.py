"""Cohort files: bad files are refused with a clear message, and every case's
values depend only on the master seed and the case index."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

WORKFLOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "workflow")
sys.path.insert(0, WORKFLOW)

import cohort as cohortlib  # noqa: E402
import manifest as manifestlib  # noqa: E402

GOOD = {
    "cases": 5,
    "seed": 11,
    "anatomy": {"phantom": {"preset": "small", "seed": {"min": 1, "max": 3}}},
    "parameters": {
        "tumor-radius": {"min": 5, "max": 9},
        "deformation-iterations": {"min": 1, "max": 4},
        "deformation-initial-pressure": {"min": 2, "max": 16, "scale": "log"},
        "infiltration-iterations": {"min": 2, "max": 30},
        "infiltration-time-step": [0.25, 0.5],
        "infiltration-early-time": {"min": 0, "max": 6},
        "contrast-enhancement-type": ["ring", "uniform", "none"],
    },
    "export": {"layout": "nnunet", "previews": True},
}


def with_changes(*changes):
    """GOOD with (path, value) changes applied; a value of None deletes the key."""
    config = {k: (dict(v) if isinstance(v, dict) else v) for k, v in GOOD.items()}
    config["parameters"] = dict(GOOD["parameters"])
    for path, value in changes:
        node = config
        keys = path.split(".")
        for key in keys[:-1]:
            node[key] = dict(node.get(key) or {})
            node = node[key]
        if value is None:
            node.pop(keys[-1], None)
        else:
            node[keys[-1]] = value
    return config


class BadCohortFiles(unittest.TestCase):
    CASES = [
        # (what is wrong, changes, words the message must hold)
        ("unknown top-level key", [("reps", 3)], ["unknown key 'reps'", "known keys"]),
        ("unknown parameter", [("parameters.deformation-pressure", 3)], ["unknown key 'deformation-pressure'"]),
        ("unknown key in a range", [("parameters.deformation-kappa", {"min": 1, "mx": 2})], ["unknown key 'mx'"]),
        ("range with min > max", [("parameters.deformation-kappa", {"min": 200, "max": 50})],
         ["parameters.deformation-kappa", "min 200 is greater than max 50"]),
        ("integer range with min > max", [("parameters.infiltration-iterations", {"min": 9, "max": 3})],
         ["min 9 is greater than max 3"]),
        ("invalid layout", [("export.layout", "brats2020")], ["export.layout", "'brats2020'", "brats2021, brats2023, nnunet"]),
        ("no cases", [("cases", 0)], ["cases: 0", ">= 1"]),
        ("negative cases", [("cases", -4)], ["cases: -4"]),
        ("cases not a number", [("cases", "many")], ["cases: 'many'"]),
        ("cases missing", [("cases", None)], ["'cases'", "missing"]),
        ("negative seed", [("seed", -1)], ["seed: -1"]),
        ("anatomy missing", [("anatomy", None)], ["'anatomy'", "missing"]),
        ("both anatomies", [("anatomy.datasets", ["/nowhere"])], ["either phantom or datasets"]),
        ("unknown preset", [("anatomy.phantom.preset", "tiny")], ["anatomy.phantom.preset", "'tiny'"]),
        ("phantom seed too large", [("anatomy.phantom.seed", 2**32)], ["4294967295"]),
        ("missing data set", [("anatomy", {"datasets": ["/nowhere/brain"]})], ["/nowhere/brain", "no labels.mha"]),
        ("negative pressure", [("parameters.deformation-initial-pressure", -1)], ["must be at least 0"]),
        ("zero kappa", [("parameters.deformation-kappa", 0)], ["must be greater than 0"]),
        ("log range from zero", [("parameters.deformation-kappa", {"min": 0, "max": 5, "scale": "log"})],
         ["must be greater than 0"]),
        ("log range of pressure from zero", [("parameters.deformation-initial-pressure", {"min": 0, "max": 5, "scale": "log"})],
         ["log range needs min > 0"]),
        ("unknown scale", [("parameters.deformation-kappa", {"min": 1, "max": 5, "scale": "square"})], ["'square'"]),
        ("fractional iterations", [("parameters.deformation-iterations", 2.5)], ["2.5 is not an integer"]),
        ("no infiltration step", [("parameters.infiltration-iterations", 0)], ["must be at least 1"]),
        ("time step too small", [("parameters.infiltration-time-step", 1e-10)], ["must be greater than 1e-10"]),
        ("unknown contrast type", [("parameters.contrast-enhancement-type", ["ring", "spots"])], ["'spots'"]),
        ("range of contrast types", [("parameters.contrast-enhancement-type", {"min": 1, "max": 2})], ["not a range"]),
        ("empty list", [("parameters.deformation-kappa", [])], ["list is empty"]),
        ("range without max", [("parameters.deformation-kappa", {"min": 1})], ["needs both min and max"]),
        ("bad tumour position", [("parameters.tumor-position", "cortex")], ["'cortex'"]),
        ("tumour point with two coordinates", [("parameters.tumor-position", {"near": [1, 2]})], ["[x, y, z]"]),
        ("fixed early time after the last step",
         [("parameters.infiltration-iterations", 4), ("parameters.infiltration-time-step", 0.5),
          ("parameters.infiltration-early-time", 1.6)],
         ["infiltration-early-time", "1.6", "case-0000", "4 steps of 0.5", "t = 1.5"]),
        ("previews not a flag", [("export.previews", "yes")], ["export.previews"]),
        ("registration not a flag", [("export.registration", 1)], ["export.registration", "not true or false"]),
        ("bad name", [("name", "a/b")], ["name: 'a/b'"]),
        ("case-id without index", [("case-id", "BraTS-GLI-00000")], ["case-id: 'BraTS-GLI-00000'", "no {index}"]),
        ("case-id with another field", [("case-id", "x{index.__class__}")], ["the only field is {index}"]),
        ("case-id with a conversion", [("case-id", "x{index!r}")], ["the only field is {index}"]),
        ("case-id with a float format", [("case-id", "x{index:.2f}")], ["the only field is {index}"]),
        ("case-id unbalanced", [("case-id", "x{index")], ["case-id: 'x{index'"]),
        ("case-id with a slash", [("case-id", "a/{index}")], ["gives 'a/0'", "not a case id"]),
        ("case-id starting with '-'", [("case-id", "-{index}")], ["gives '-0'"]),
        ("case-id too long", [("case-id", "x" * 60 + "{index}")], ["up to 64"]),
        ("case-id giving long ids", [("case-id", "x" * 50 + "{index:020d}")], ["which is not a case id", "up to 64"]),
        ("case-id not text", [("case-id", 7)], ["case-id: 7"]),
        ("case-id and name", [("case-id", "c{index}"), ("name", "c")], ["either name or case-id"]),
        ("unknown acquisition group", [("acquisition", {"t3": {}})], ["acquisition", "unknown key 't3'"]),
        ("unknown acquisition setting", [("acquisition", {"all": {"noise": 3}})], ["acquisition.all", "'noise'"]),
        ("unknown acquisition preset", [("acquisition", {"preset": ["3d-1mm", "7t"]})], ["acquisition.preset[1]", "'7t'"]),
        ("SNR range below 1", [("acquisition", {"all": {"snr": {"min": 0.5, "max": 20}}})],
         ["acquisition.all.snr.min", "below 1"]),
        ("bias out of range", [("acquisition", {"t1": {"bias_strength": 1.5}})], ["acquisition.t1.bias_strength", "0 to 1"]),
        ("fractional motion events", [("acquisition", {"flair": {"motion_events": 1.5}})], ["1.5 is not an integer"]),
        ("range of slice orientations", [("acquisition", {"all": {"slice_orientation": {"min": 1, "max": 2}}})],
         ["not a range"]),
        # Bounds checked before any job, each named with its bound.
        ("two million cases", [("cases", 2000000)], ["cases: 2000000 is above 10000"]),
        ("a billion cases", [("cases", 10**9)], ["cases: 1000000000 is above 10000"]),
        ("a billion infiltration steps", [("parameters.infiltration-iterations", 10**9)],
         ["parameters.infiltration-iterations: 1000000000 must be at most 10000"]),
        ("range up to a billion steps", [("parameters.infiltration-iterations", {"min": 2, "max": 10**9})],
         ["infiltration-iterations.max: 1000000000 must be at most 10000"]),
        ("pressure of a megapascal", [("parameters.deformation-initial-pressure", 1e6)], ["must be at most 1000"]),
        ("radius below a voxel", [("parameters.tumor-radius", 1e-9)],
         ["parameters.tumor-radius: 1e-09 mm is below the voxel size of the anatomy (2 mm)"]),
        ("range of radii from below a voxel", [("parameters.tumor-radius", {"min": 1, "max": 8})],
         ["1 mm is below the voxel size"]),
        ("radius of a metre", [("parameters.tumor-radius", 1000)], ["tumor-radius: 1000 must be at most 50"]),
        ("300-character name", [("name", "n" * 300)], ["is 300 characters long, more than 64"]),
        ("a thousand threads", [("threads", 1000)], ["threads: 1000 is not a whole number from 1 to 256"]),
        ("huge master seed", [("seed", 2**70)], ["from 0 to 18446744073709551615"]),
        ("point far away", [("parameters.tumor-position", {"near": [1e9, 0, 0]})], ["more than 1000 mm"]),
        ("shell text as bin", [("bin", "/bin/true; touch x; echo")],
         ["bin: '/bin/true; touch x; echo' is not a directory holding the quellix commands"]),
        # A long value is cut in the message.
        ("pasted text as layout", [("export.layout", "x" * 100000)], ["export.layout: 'xxxxxxxxxx", "xxx...xxx"]),
        ("unknown profile", [("profile", "loud")], ["profile: 'loud'", "spec, visible, glioblastoma"]),
    ]

    def test_each_bad_file_names_its_fault(self):
        for what, changes, words in self.CASES:
            with self.subTest(what):
                with self.assertRaises(cohortlib.CohortError) as raised:
                    cohortlib.Cohort(with_changes(*changes))
                for word in words:
                    self.assertIn(word, str(raised.exception))

    def test_messages_stay_short_for_huge_values(self):
        # A kilobyte of YAML aliases makes a value of 10^9 items; the message shows a few.
        levels = ['&a0 ["x", "x", "x", "x", "x", "x", "x", "x", "x", "x"]']
        levels += [f"&a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]" for i in range(1, 9)]
        bomb = "[" + ", ".join(levels) + "]"
        self.assertLess(len(bomb), 1500)
        with tempfile.TemporaryDirectory(prefix="cohort-bomb-") as work:
            for where in ("cases: {b}\nanatomy: {{phantom: {{preset: small}}}}\n",
                          "cases: 2\nanatomy: {{phantom: {{preset: small}}}}\nparameters: {{deformation-kappa: [{b}]}}\n",
                          "cases: 2\nanatomy: {{phantom: {{preset: small}}}}\nexport: {{layout: {b}}}\n"):
                path = os.path.join(work, "cohort.yaml")
                with open(path, "w") as stream:
                    stream.write(where.format(b=bomb))
                with self.subTest(where), self.assertRaises(cohortlib.CohortError) as raised:
                    cohortlib.load(path)
                self.assertLess(len(str(raised.exception)), 300, str(raised.exception)[:300])
                self.assertIn("['x', 'x', 'x', 'x', ...]", str(raised.exception))

    def test_the_good_file_is_accepted(self):
        self.assertEqual(len(cohortlib.Cohort(GOOD).values), 5)

    def test_case_ids_by_default_or_from_a_pattern(self):
        default = cohortlib.Cohort(GOOD)
        self.assertEqual(default.ids, [f"case-000{i}" for i in range(5)])
        brats = cohortlib.Cohort(with_changes(("case-id", "BraTS-GLI-{index:05d}-000"), ("cases", 12)))
        self.assertEqual(brats.ids[:2], ["BraTS-GLI-00000-000", "BraTS-GLI-00001-000"])
        self.assertEqual(brats.ids[-1], "BraTS-GLI-00011-000")
        self.assertEqual(brats.values[3]["case"], "BraTS-GLI-00003-000")
        self.assertTrue(all(re.fullmatch(brats.id_regex, i) for i in brats.ids))
        self.assertIsNone(re.fullmatch(brats.id_regex, "BraTS-GLI-00001-001"))
        self.assertEqual(cohortlib.Cohort(with_changes(("name", "my-cohort"))).ids[0], "my-cohort-0000")

    def test_snakemake_refuses_a_bad_file_before_any_job(self):
        with tempfile.TemporaryDirectory(prefix="cohort-bad-") as work:
            path = os.path.join(work, "cohort.yaml")
            with open(path, "w") as stream:
                stream.write("cases: 2\nanatomy: {phantom: {preset: small}}\nexport: {layout: brats2020}\n")
            result = subprocess.run(
                ["snakemake", "-s", os.path.join(WORKFLOW, "Snakefile"), "--configfile", path,
                 "--cores", "1", "--directory", work],
                capture_output=True, text=True, timeout=120)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("Bad cohort file: export.layout: 'brats2020'", result.stderr)
            self.assertFalse(os.path.exists(os.path.join(work, "datasets")))
            self.assertFalse(os.path.exists(os.path.join(work, "seeds")))

    def test_the_command_prints_a_table_or_one_message(self):
        with tempfile.TemporaryDirectory(prefix="cohort-cli-") as work:
            good = os.path.join(work, "good.yaml")
            bad = os.path.join(work, "bad.yaml")
            with open(good, "w") as stream:
                stream.write("cases: 3\nanatomy: {phantom: {preset: small}}\n")
            with open(bad, "w") as stream:
                stream.write("cases: 3\nanatomy: {phantom: {preset: small}\n")
            command = [sys.executable, os.path.join(WORKFLOW, "cohort.py")]
            shown = subprocess.run(command + [good], capture_output=True, text=True, timeout=60)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertEqual([line.split("\t")[0] for line in shown.stdout.splitlines()],
                             ["case", "case-0000", "case-0001", "case-0002"])
            refused = subprocess.run(command + [bad], capture_output=True, text=True, timeout=60)
            self.assertEqual(refused.returncode, 1)
            self.assertIn("is not valid YAML", refused.stderr)
            self.assertEqual(len(refused.stderr.strip().splitlines()), 1, refused.stderr)
            self.assertEqual(refused.stdout, "")


class CaseValues(unittest.TestCase):
    def test_cases_depend_only_on_the_seed_and_their_index(self):
        few = cohortlib.Cohort(GOOD).values
        many = cohortlib.Cohort(with_changes(("cases", 40))).values
        self.assertEqual(many[:5], few)
        self.assertEqual(cohortlib.Cohort(GOOD).values, few)
        other_seed = cohortlib.Cohort(with_changes(("seed", 12))).values
        self.assertNotEqual(other_seed[0]["deformation-initial-pressure"], few[0]["deformation-initial-pressure"])
        # A changed range of one parameter leaves the others as they were.
        changed = cohortlib.Cohort(with_changes(("parameters.deformation-kappa", {"min": 10, "max": 20}))).values
        for old, new in zip(few, changed):
            self.assertEqual({k: v for k, v in old.items() if k != "deformation-kappa"},
                             {k: v for k, v in new.items() if k != "deformation-kappa"})

    def test_draws_cover_their_ranges_and_lists_cycle(self):
        values = cohortlib.Cohort(with_changes(("cases", 400))).values
        pressures = [v["deformation-initial-pressure"] for v in values]
        self.assertTrue(all(2 <= p <= 16 for p in pressures))
        # Log-uniform: as many draws below the geometric mean (about 5.66) as above.
        below = sum(p < 5.657 for p in pressures)
        self.assertTrue(150 < below < 250, below)
        iterations = {v["deformation-iterations"] for v in values}
        self.assertEqual(iterations, {1, 2, 3, 4})
        self.assertEqual({v["dataset"] for v in values}, {"phantom-small-1", "phantom-small-2", "phantom-small-3"})
        self.assertEqual([v["contrast-enhancement-type"] for v in values[:4]], ["ring", "uniform", "none", "ring"])
        self.assertEqual([v["infiltration-time-step"] for v in values[:3]], [0.25, 0.5, 0.25])

    def test_early_time_is_kept_before_the_last_step(self):
        # Early times drawn up to 6 with as few as 2 steps of 0.25: the
        # simulator needs its snapshot, taken at the first step start >= the
        # early time, so the early time is lowered to the last step's start.
        values = cohortlib.Cohort(with_changes(("cases", 300))).values
        lowered = 0
        for v in values:
            limit = cohortlib.last_step_start(v["infiltration-iterations"], v["infiltration-time-step"])
            early = float(cohortlib.number_text(v["infiltration-early-time"]))
            self.assertLessEqual(early, limit, v)
            self.assertLess(early, v["infiltration-iterations"] * v["infiltration-time-step"])
            lowered += early == cohortlib.round_down(limit)
        self.assertGreater(lowered, 0)
        single = cohortlib.Cohort(with_changes(("parameters.infiltration-iterations", 1))).values
        self.assertTrue(all(v["infiltration-early-time"] == 0.0 for v in single))

    def test_early_time_of_steps_summed_below_their_product(self):
        # Ten steps of 0.1 sum to just below 1.0: an early time of 1.0 comes one
        # step late, so with 11 steps a drawn 1.0 must still come out <= the sum.
        config = with_changes(("parameters.infiltration-iterations", 11), ("parameters.infiltration-time-step", 0.1),
                              ("parameters.infiltration-early-time", {"min": 1.0, "max": 1.0}))
        for v in cohortlib.Cohort(config).values:
            self.assertLessEqual(v["infiltration-early-time"], cohortlib.last_step_start(11, 0.1))

    def test_tumour_near_a_point_stays_within_the_distance(self):
        config = with_changes(("parameters.tumor-position", {"near": [10, -20, 5], "within": 4}), ("cases", 50))
        values = cohortlib.Cohort(config).values
        self.assertEqual(set(values[0]), set(cohortlib.table_columns()))
        points = [[float(c) for c in v["tumor-position"].split(",")] for v in values]
        for p in points:
            self.assertLessEqual(sum((a - b) ** 2 for a, b in zip(p, [10, -20, 5])), 16.0 + 1e-6)
        self.assertEqual(len({tuple(p) for p in points}), 50)

    def test_parameter_file_holds_every_element_once(self):
        values = cohortlib.Cohort(GOOD).values[0]
        text = cohortlib.parameter_file(values, "datasets/a&b", "runs/case-0000", "seeds/case-0000.mha")
        self.assertTrue(text.startswith('<?xml version="1.0"?>\n<tumor-simulation-parameters>\n'))
        self.assertIn("<input-directory>datasets/a&amp;b</input-directory>", text)
        for p in cohortlib.PARAMETERS:
            self.assertEqual(text.count(f"<{p.element}>"), 1, p.element)
        self.assertIn(f"<infiltration-early-time>{values['infiltration-early-time']!r}</infiltration-early-time>", text)
        self.assertIn("<synthesize-flair/>", text)
        self.assertNotIn("<synthesize-healthy/>", text)

    def test_registration_asks_for_the_twin_and_the_ground_truth_files(self):
        self.assertFalse(cohortlib.Cohort(GOOD).registration)
        cohort = cohortlib.Cohort(with_changes(("export.registration", True)))
        self.assertTrue(cohort.registration)
        text = cohortlib.parameter_file(cohort.values[0], "datasets/a", "runs/case-0000", "seeds/case-0000.mha",
                                        healthy=True)
        self.assertEqual(text.count("<synthesize-healthy/>"), 1)
        self.assertTrue(text.endswith("<synthesize-healthy/>\n</tumor-simulation-parameters>\n"))
        import manifest as manifestlib
        for layout, folder in (("brats2021", "metadata"), ("nnunet", "metadata")):
            plain = manifestlib.exported_files(layout, "c1")
            files = manifestlib.exported_files(layout, "c1", registration=True)
            self.assertEqual(files[:len(plain)], plain)
            added = files[len(plain):]
            self.assertEqual(len(added), 10)
            self.assertTrue(all(os.path.dirname(f) == folder for f in added), added)
            self.assertIn(f"{folder}/c1_displacement_healthy_to_tumour.nii.gz", added)
            self.assertIn(f"{folder}/c1_landmarks.csv", added)



class ShrunkCohort(unittest.TestCase):
    def test_cases_the_cohort_no_longer_holds_leave_the_export_folder(self):
        with tempfile.TemporaryDirectory(prefix="cohort-shrunk-") as cases:
            ids = [f"case-{i:04d}" for i in range(6)]
            for layout in ("nnunet", "brats2021"):
                for case in ids + ["other-0001"]:
                    for name in manifestlib.exported_files(layout, case):
                        os.makedirs(os.path.dirname(os.path.join(cases, name)), exist_ok=True)
                        with open(os.path.join(cases, name), "w") as stream:
                            stream.write("data")
            with open(os.path.join(cases, "dataset.json"), "w") as stream:
                json.dump({"name": "Quellix", "numTraining": 7}, stream)
            with open(os.path.join(cases, "datalist.json"), "w") as stream:
                json.dump({"training": [{"image": [f"imagesTr/{c}_0000.nii.gz"], "label": f"labelsTr/{c}.nii.gz"}
                                        for c in ids + ["other-0001"]]}, stream)

            removed = manifestlib.prune_stale_cases(cases, "nnunet", r"case-\d+", ids[:3])
            self.assertEqual(removed, set(ids[3:]))
            self.assertEqual(sorted(os.listdir(os.path.join(cases, "labelsTr"))),
                             ["case-0000.nii.gz", "case-0001.nii.gz", "case-0002.nii.gz", "other-0001.nii.gz"])
            self.assertEqual(len(os.listdir(os.path.join(cases, "imagesTr"))), 16)
            per_case = sum(1 for f in manifestlib.exported_files("nnunet", "x") if f.startswith("metadata/"))
            self.assertEqual(sorted({f.split("_")[0] for f in os.listdir(os.path.join(cases, "metadata"))}),
                             ["case-0000", "case-0001", "case-0002", "other-0001"])
            self.assertEqual(len(os.listdir(os.path.join(cases, "metadata"))), 4 * per_case)
            with open(os.path.join(cases, "dataset.json")) as stream:
                self.assertEqual(json.load(stream), {"name": "Quellix", "numTraining": 4})
            with open(os.path.join(cases, "datalist.json")) as stream:
                self.assertEqual([e["label"] for e in json.load(stream)["training"]],
                                 [f"labelsTr/{c}.nii.gz" for c in ids[:3] + ["other-0001"]])

            self.assertEqual(manifestlib.prune_stale_cases(cases, "brats2021", r"case-\d+", ids[:2]), set(ids[2:]))
            self.assertFalse(os.path.exists(os.path.join(cases, "metadata", "case-0002_brainmask.nii.gz")))
            self.assertTrue(os.path.isdir(os.path.join(cases, "case-0001")))
            self.assertFalse(os.path.exists(os.path.join(cases, "case-0002")))
            self.assertTrue(os.path.isdir(os.path.join(cases, "other-0001")))
            self.assertEqual(sorted({f.split("_")[0] for f in os.listdir(os.path.join(cases, "metadata"))}),
                             ["case-0000", "case-0001", "other-0001"])


class ShellCharactersInValues(unittest.TestCase):
    """Tool directories and data-set paths with spaces and shell characters reach the
    commands as names: nothing of them runs."""

    def test_values_are_never_shell_text(self):
        tools = os.environ.get("QUELLIX_BIN", "")
        if not os.access(os.path.join(tools, "quellix-seed"), os.X_OK):
            self.skipTest("QUELLIX_BIN names no built commands")
        with tempfile.TemporaryDirectory(prefix="cohort-shell-") as work:
            bin_dir = os.path.join(work, "my bin;touch bin-ran")
            os.makedirs(bin_dir)
            for tool in ("quellix", "quellix-seed"):
                os.symlink(os.path.join(tools, tool), os.path.join(bin_dir, tool))
            dataset = os.path.join(work, "ph x.mha;touch dataset-ran;#")
            made = subprocess.run([os.path.join(tools, "quellix-phantom"), "--preset", "small", dataset],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(made.returncode, 0, made.stderr)
            path = os.path.join(work, "cohort.yaml")
            with open(path, "w") as stream:
                json.dump({"cases": 1, "bin": bin_dir, "anatomy": {"datasets": [dataset]},
                           "parameters": {"tumor-radius": 6}}, stream)
            command = ["snakemake", "-s", os.path.join(WORKFLOW, "Snakefile"), "--configfile", path,
                       "--cores", "1", "--directory", work]
            result = subprocess.run(command + ["seeds/case-0000.mha"], capture_output=True, text=True, timeout=300)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            with open(os.path.join(work, "seeds", "case-0000.txt")) as stream:
                self.assertIn("radius 6 mm", stream.read())
            # Shell text given on the command line is refused as a directory name.
            refused = subprocess.run(command + ["--config", "bin=/bin/true; touch config-ran; echo"],
                                     capture_output=True, text=True, timeout=300)
            self.assertNotEqual(refused.returncode, 0)
            self.assertIn("Bad cohort file: bin: '/bin/true; touch config-ran; echo' is not a directory", refused.stderr)
            for trace in ("bin-ran", "dataset-ran", "config-ran"):
                for directory in (work, os.getcwd(), os.path.join(work, "seeds")):
                    self.assertFalse(os.path.exists(os.path.join(directory, trace)), trace)

    def test_glioblastoma_profile_adds_its_refinements_and_a_lobulated_seed(self):
        import manifest as manifestlib
        cohort = cohortlib.Cohort(with_changes(("profile", "glioblastoma"), ("parameters.tumor-radius", None)))
        values = cohort.values[0]
        elements = "<mr-noise>28 18 30 34</mr-noise>\n<mr-zero-background/>\n"
        text = cohortlib.parameter_file(values, "d", "r", "s.mha", refinements=elements)
        self.assertTrue(text.endswith("<synthesize-flair/>\n" + elements + "</tumor-simulation-parameters>\n"))
        self.assertIn("--radius 15 --shape lobulated", " ".join(manifestlib.seed_options(values, cohort.profile)))
        self.assertNotIn("--shape", manifestlib.seed_options(values, "spec"))


if __name__ == "__main__":
    unittest.main()
