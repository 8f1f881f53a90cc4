"""Checks of a finished cohort, shared by the local and the Slurm test.

    python3 cohort_checks.py <working-directory> <cohort.yaml>

reads the manifest and the exported cases as a user would and fails with a
message on the first thing that is wrong.
"""

import gzip
import hashlib
import json
import os
import sys

WORKFLOW = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "workflow")
sys.path.insert(0, WORKFLOW)

import cohort as cohortlib  # noqa: E402
import manifest as manifestlib  # noqa: E402


class CohortCheckError(AssertionError):
    pass


def require(condition, message):
    if not condition:
        raise CohortCheckError(message)


def sha256(path):
    with open(path, "rb") as stream:
        return hashlib.sha256(stream.read()).hexdigest()


def read_manifest(path):
    with open(path, encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    header = lines[0].split("\t")
    return header, [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def check_acquisition(case, values, record, case_json):
    """The export acquired the case as the cohort drew it, or not at all without an acquisition block."""
    if values["acquisition"] is None:
        require("acquisition" not in record, f"{case_json}: an acquisition the cohort did not ask for")
        return
    drawn = json.loads(values["acquisition"])
    done = record.get("acquisition") or {}
    require(done.get("seed") == drawn["seed"], f"{case_json}: acquisition seed {done.get('seed')}, drawn {drawn['seed']}")
    require(done.get("preset") == drawn.get("preset"), f"{case_json}: acquisition preset {done.get('preset')}")
    for sequence in cohortlib.SEQUENCES:
        for key, value in drawn.get(sequence, {}).items():
            got = done["sequences"][sequence][key]
            if key == "in_plane_resolution_mm":
                got = got[0]
            require(got == value, f"{case}: {sequence} {key} is {got!r}, drawn {value!r}")


def check_cohort(work, cohort_file):
    """Checks the manifest and the exported cases; returns the manifest rows by case."""
    cohort = cohortlib.load(cohort_file, check_paths=False)
    header, rows = read_manifest(os.path.join(work, "manifest.tsv"))
    require(header == manifestlib.MANIFEST_COLUMNS, f"manifest columns {header}")
    require([r["case"] for r in rows] == cohort.ids, f"manifest cases {[r['case'] for r in rows]} != {cohort.ids}")
    for values, row in zip(cohort.values, rows):
        case = values["case"]
        for column in manifestlib.MANIFEST_VALUE_COLUMNS:
            require(row[column] == cohortlib.cell(values[column]),
                    f"{case}: manifest {column} = {row[column]!r}, drawn {values[column]!r}")
        # The run read the parameter file written for the case.
        with open(os.path.join(work, "runs", case, f"{case}.xml"), encoding="utf-8") as stream:
            copy = stream.read()
        for element in [p.element for p in cohortlib.PARAMETERS]:
            written = copy.split(f"<{element}>")[1].split(f"</{element}>")[0]
            same = (written == values[element] if isinstance(values[element], str)
                    else float(written) == values[element])
            require(same, f"{case}: the run's {element} is {written}, the cohort's {values[element]!r}")
        volumes = {k: float(row[f"volume_{k}_ml"]) for k in ("edema", "core", "enhancing", "tumor")}
        require(all(v >= 0 for v in volumes.values()), f"{case}: negative volume {volumes}")
        require(volumes["tumor"] > 0, f"{case}: no tumour in the exported labels")
        require(abs(volumes["tumor"] - volumes["core"] - volumes["enhancing"]) < 2e-3, f"{case}: tumour volume {volumes}")
        require(float(row["wall_seconds"]) > 0, f"{case}: wall time {row['wall_seconds']}")
        require(float(row["peak_rss_mb"]) > 10, f"{case}: peak memory {row['peak_rss_mb']}")
        require(len(row["tumor_seed_centre_mm"].split(",")) == 3, f"{case}: seed centre {row['tumor_seed_centre_mm']}")
        if values["tumor-radius"] is not None:
            require(float(row["tumor_seed_radius_mm"]) == values["tumor-radius"],
                    f"{case}: seed radius {row['tumor_seed_radius_mm']}, drawn {values['tumor-radius']}")
        for role in manifestlib.ROLES:
            path = os.path.join(work, "cases", manifestlib.LAYOUT_FILES[cohort.layout][role].format(c=case))
            require(os.path.getsize(path) > 0, f"{path} is empty")
            require(row[f"sha256_{role}"] == sha256(path), f"{case}: checksum of {path} differs from the manifest's")
            if path.endswith(".nii.gz"):
                with gzip.open(path, "rb") as stream:
                    header_size = int.from_bytes(stream.read(4), "little")
                require(header_size in (348, 540), f"{path} is not a NIfTI image")
            if path.endswith(".png"):
                with open(path, "rb") as stream:
                    require(stream.read(8) == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG image")
        case_json = os.path.join(work, "cases", manifestlib.LAYOUT_FILES[cohort.layout]["case_json"].format(c=case))
        with open(case_json, encoding="utf-8") as stream:
            record = json.load(stream)
        if cohort.registration:
            for name in manifestlib.registration_files(cohort.layout, case):
                path = os.path.join(work, "cases", name)
                require(os.path.isfile(path) and os.path.getsize(path) > 0, f"{case}: no registration file {path}")
            require("registration" in record, f"{case_json}: no registration ground truth described")
        require(record["case_id"] == case, f"{case_json}: case_id {record['case_id']}")
        check_acquisition(case, values, record, case_json)
        require(abs(record["volumes_ml"]["edema"] - volumes["edema"]) < 1e-3, f"{case}: edema volume")
    return {row["case"]: row for row in rows}


if __name__ == "__main__":
    try:
        check_cohort(sys.argv[1], sys.argv[2])
    except (CohortCheckError, OSError, KeyError, ValueError) as error:
        print(f"cohort check failed: {error}", file=sys.stderr)
        sys.exit(1)
    print("cohort check passed")
