"""The cohort's files, the resources of its jobs, and its manifest.

The manifest has one row per case: the case's values, the tumour volumes of
its exported case, the run's wall time and peak memory from its timings file,
and a SHA-256 checksum of each exported file.
"""

import hashlib
import json
import math
import os
import re

import cohort as cohortlib

# Voxel counts of the phantom presets (80 x 96 x 80 and 160 x 192 x 160).
PRESET_VOXELS = {"small": 80 * 96 * 80, "standard": 160 * 192 * 160}

# Exported files of a case per layout, relative to the export destination, by role.
LAYOUT_FILES = {
    "brats2021": {
        "t1": "{c}/{c}_t1.nii.gz", "t1c": "{c}/{c}_t1ce.nii.gz", "t2": "{c}/{c}_t2.nii.gz",
        "flair": "{c}/{c}_flair.nii.gz", "seg": "{c}/{c}_seg.nii.gz",
        "case_json": "metadata/{c}_case.json", "overlay": "metadata/{c}_overlay.png",
        "brainmask": "metadata/{c}_brainmask.nii.gz",
    },
    "brats2023": {
        "t1": "{c}/{c}-t1n.nii.gz", "t1c": "{c}/{c}-t1c.nii.gz", "t2": "{c}/{c}-t2w.nii.gz",
        "flair": "{c}/{c}-t2f.nii.gz", "seg": "{c}/{c}-seg.nii.gz",
        "case_json": "metadata/{c}_case.json", "overlay": "metadata/{c}_overlay.png",
        "brainmask": "metadata/{c}_brainmask.nii.gz",
    },
    "nnunet": {
        "t1": "imagesTr/{c}_0000.nii.gz", "t1c": "imagesTr/{c}_0001.nii.gz", "t2": "imagesTr/{c}_0002.nii.gz",
        "flair": "imagesTr/{c}_0003.nii.gz", "seg": "labelsTr/{c}.nii.gz",
        "case_json": "metadata/{c}_case.json", "overlay": "metadata/{c}_overlay.png",
        "brainmask": "metadata/{c}_brainmask.nii.gz",
    },
}
ROLES = ("t1", "t1c", "t2", "flair", "seg", "case_json", "overlay", "brainmask")


# The registration ground truth of a case (quellix-export --registration), in
# the folder of its case description.
REGISTRATION_FILES = ("{c}_healthy_t1.nii.gz", "{c}_healthy_t1c.nii.gz", "{c}_healthy_t2.nii.gz",
                      "{c}_healthy_flair.nii.gz", "{c}_healthy_brainmask.nii.gz", "{c}_displacement_healthy_to_tumour.nii.gz",
                      "{c}_displacement_tumour_to_healthy.nii.gz", "{c}_displacement_mass_effect.nii.gz",
                      "{c}_displacement_body_force.nii.gz", "{c}_landmarks.csv")


def registration_files(layout, case):
    folder = os.path.dirname(LAYOUT_FILES[layout]["case_json"].format(c=case))
    if os.path.basename(folder) != "metadata":
        folder = os.path.join(folder, "metadata")
    return [os.path.join(folder, name.format(c=case)) for name in REGISTRATION_FILES]


def exported_files(layout, case, registration=False):
    files = [LAYOUT_FILES[layout][role].format(c=case) for role in ROLES]
    return files + (registration_files(layout, case) if registration else [])


def overlay_file(layout, case):
    return LAYOUT_FILES[layout]["overlay"].format(c=case)


def voxel_count(header_path):
    """The number of voxels of a MetaImage file, from its DimSize header line."""
    with open(header_path, "rb") as stream:
        for raw in stream:
            line = raw.decode("latin-1").strip()
            key, _, value = line.partition("=")
            if key.strip() == "DimSize":
                return math.prod(int(v) for v in value.split())
            if key.strip() == "ElementDataFile":
                break
    raise ValueError(f"{header_path}: no DimSize in the header")


# Job resources. The simulation's peak resident memory grows linearly with
# the grid: about 175 MB on the small phantom (0.61 M voxels) and 890 MB on the
# standard one (4.9 M voxels, visible profile), measured on 2 threads; a
# quarter more is asked for. Times are generous upper bounds: the small phantom
# runs in about 4 s and the standard one in about 30 s on 2 cores with the
# visible profile; Slurm ends a job that overruns its time.

def megavoxels(voxels):
    return voxels / 1e6


def simulation_memory_mb(voxels):
    return int(math.ceil(1.25 * (80 + 170 * megavoxels(voxels))))


def simulation_minutes(voxels, values):
    work = (values["deformation-iterations"] + values["infiltration-body-force-iterations"] + 1
            + values["infiltration-iterations"] / 10.0)
    return int(math.ceil(2 + 0.05 * megavoxels(voxels) * work))


def phantom_memory_mb(voxels):
    return int(math.ceil(1.25 * (50 + 60 * megavoxels(voxels))))


def seed_memory_mb(voxels):
    return int(math.ceil(1.25 * (50 + 20 * megavoxels(voxels))))


def export_memory_mb(voxels):
    # About 30 MB on the small phantom.
    return int(math.ceil(1.25 * (50 + 60 * megavoxels(voxels))))


def seed_options(values, profile="spec"):
    """The seed command's options for a case, as separate arguments: a point, or a
    placement seed; the glioblastoma profile's lobulated 15 mm seed unless the
    radius is given. The point is given as --at=X,Y,Z, one argument."""
    options = []
    if values["tumor-position"] == "white-matter":
        options += ["--seed", str(values["tumor-placement-seed"])]
    else:
        options.append(f"--at={values['tumor-position']}")
    if values["tumor-radius"] is not None:
        options += ["--radius", cohortlib.number_text(values["tumor-radius"])]
    elif profile == "glioblastoma":
        options += ["--radius", "15"]
    if profile == "glioblastoma":
        options += ["--shape", "lobulated"]
    return options


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def run_totals(timings_path):
    """Wall seconds and peak resident memory (MB) of a run, from the total row of its timings file."""
    if not os.path.isfile(timings_path):
        raise ValueError(f"{timings_path} is missing: the simulator did not write its timings table")
    with open(timings_path, encoding="utf-8") as stream:
        rows = [line.rstrip("\n").split("\t") for line in stream if line.strip()]
    header = rows[0]
    for row in rows[1:]:
        if row[0] == "total":
            record = dict(zip(header, row))
            return record["wall_seconds"], record["peak_rss_mb"]
    raise ValueError(f"{timings_path}: no total row")


MANIFEST_VALUE_COLUMNS = cohortlib.table_columns()
MANIFEST_COLUMNS = (MANIFEST_VALUE_COLUMNS
                    + ["tumor_seed_centre_mm", "tumor_seed_radius_mm", "volume_edema_ml", "volume_core_ml", "volume_enhancing_ml",
                       "volume_tumor_ml", "wall_seconds", "peak_rss_mb"]
                    + [f"sha256_{role}" for role in ROLES])


def seed_radius(placement_path):
    """The radius in mm that the seed command reports ("... radius 8.5 mm")."""
    with open(placement_path, encoding="utf-8") as stream:
        match = re.search(r"radius\s+([-+0-9.eE]+)", stream.read())
    if not match:
        raise ValueError(f"{placement_path}: no radius in the seed command's report")
    return match.group(1)


def manifest_row(values, layout, runs, cases, seeds):
    case = values["case"]
    files = {role: os.path.join(cases, LAYOUT_FILES[layout][role].format(c=case)) for role in ROLES}
    with open(files["case_json"], encoding="utf-8") as stream:
        record = json.load(stream)
    volumes = record["volumes_ml"]
    wall, peak = run_totals(os.path.join(runs, case, f"{case}_timings.tsv"))
    row = [cohortlib.cell(values[c]) for c in MANIFEST_VALUE_COLUMNS]
    row += [",".join(f"{c:g}" for c in record["tumor_seed_centre_lps_mm"]),
            seed_radius(os.path.join(seeds, f"{case}.txt")),
            f"{volumes['edema']:.3f}", f"{volumes['core']:.3f}", f"{volumes['enhancing']:.3f}",
            f"{volumes['core'] + volumes['enhancing']:.3f}", wall, peak]
    row += [sha256(files[role]) for role in ROLES]
    return row


def _replace_json(path, record):
    temporary = path + ".part"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write(json.dumps(record, indent=2) + "\n")
    os.replace(temporary, path)


def prune_stale_cases(cases, layout, own_ids, kept):
    """Removes from the export folder the cases of this cohort that it no longer
    holds (a cohort shrunk from 6 to 3 cases leaves 3 behind), so that the folder
    holds the manifest's cases only; for nnU-Net, numTraining of dataset.json is
    then the number of cases left in labelsTr. Only ids of the cohort's own form
    (`own_ids`, a regular expression: Cohort.id_regex, <name>-<digits> by default)
    are touched. Returns the removed ids."""
    import fcntl
    import shutil

    own = re.compile(own_ids)
    kept = set(kept)
    removed = set()
    if not os.path.isdir(cases):
        return removed
    # Case descriptions, overlays, brain masks and registration files of a case all
    # start with "<id>_"; the own ids' expression fixes where the id ends.
    metadata = re.compile("(" + own.pattern + r")_.+")
    # Every export takes an exclusive lock on the destination folder itself while it
    # moves a case in and updates dataset.json and datalist.json; so does the pruning.
    lock = os.open(cases, os.O_RDONLY)
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if layout == "nnunet":
            patterns = {"imagesTr": re.compile(r"(.+)_\d{4}\.nii\.gz"), "labelsTr": re.compile(r"(.+)\.nii\.gz"),
                        "metadata": metadata}
        else:
            patterns = {"metadata": metadata}
            for entry in os.listdir(cases):
                if own.fullmatch(entry) and entry not in kept and os.path.isdir(os.path.join(cases, entry)):
                    shutil.rmtree(os.path.join(cases, entry))
                    removed.add(entry)
        for folder, pattern in patterns.items():
            directory = os.path.join(cases, folder)
            for entry in os.listdir(directory) if os.path.isdir(directory) else []:
                match = pattern.fullmatch(entry)
                if match and own.fullmatch(match.group(1)) and match.group(1) not in kept:
                    os.remove(os.path.join(directory, entry))
                    removed.add(match.group(1))
        description = os.path.join(cases, "dataset.json")
        if removed and layout == "nnunet" and os.path.isfile(description):
            labels = os.path.join(cases, "labelsTr")
            count = sum(1 for entry in os.listdir(labels)
                        if entry.endswith(".nii.gz") and os.path.isfile(os.path.join(labels, entry))
                        and os.path.getsize(os.path.join(labels, entry)) > 0)
            with open(description, encoding="utf-8") as stream:
                record = json.load(stream)
            record["numTraining"] = count
            _replace_json(description, record)
        datalist = os.path.join(cases, "datalist.json")
        if removed and os.path.isfile(datalist):
            with open(datalist, encoding="utf-8") as stream:
                record = json.load(stream)

            def case_of(entry):
                label = str(entry.get("label", "")) if isinstance(entry, dict) else ""
                first = label.split("/")[0]
                return first if layout != "nnunet" else os.path.basename(label)[:-len(".nii.gz")]

            if isinstance(record, dict) and isinstance(record.get("training"), list):
                record["training"] = [e for e in record["training"] if case_of(e) not in removed]
                _replace_json(datalist, record)
    finally:
        os.close(lock)
    return removed


def write_manifest(path, all_values, layout, runs, cases, seeds):
    rows = [manifest_row(values, layout, runs, cases, seeds) for values in all_values]
    temporary = path + ".part"
    with open(temporary, "w", encoding="utf-8") as stream:
        stream.write("\t".join(MANIFEST_COLUMNS) + "\n")
        for row in rows:
            stream.write("\t".join(row) + "\n")
    os.replace(temporary, path)


def acquisition_caption(case_json):
    """How the overlay's image (T1c) was acquired, in a few words, from the case
    description; empty when the case had no acquisition."""
    with open(case_json, encoding="utf-8") as stream:
        acquisition = json.load(stream).get("acquisition")
    if not acquisition:
        return ""
    settings = acquisition["sequences"]["t1c"]
    words = []
    if settings.get("slice_thickness_mm"):
        words.append(f"{settings['slice_thickness_mm']:g} mm {settings['slice_orientation']} slices "
                     f"({settings['slice_profile']})")
    resolution = settings.get("in_plane_resolution_mm") or [0, 0]
    if any(resolution):
        words.append("in-plane " + " x ".join(f"{r:g}" for r in resolution) + " mm")
    if settings.get("snr"):
        words.append(f"SNR {settings['snr']:g}")
    if settings.get("bias_strength"):
        words.append(f"bias {settings['bias_strength']:g}")
    if settings.get("motion_mm"):
        words.append(f"motion {settings['motion_mm']:g} mm x {settings['motion_events']}")
    text = "T1c: " + (", ".join(words) if words else "as simulated")
    return text + (f" (preset {acquisition['preset']})" if acquisition.get("preset") else "")


def write_gallery(path, manifest_path, overlays, captions=None):
    """A self-contained HTML page: every case's overlay preview (with a caption
    line each, such as its acquisition), then the manifest."""
    import base64
    import html

    with open(manifest_path, encoding="utf-8") as stream:
        table = [line.split("\t") for line in stream.read().splitlines()]
    parts = ["<!DOCTYPE html>", '<html><head><meta charset="utf-8"><title>Cohort</title>',
             "<style>body{font-family:sans-serif} figure{display:inline-block;margin:6px}"
             "figure img{max-width:420px} table{border-collapse:collapse;font-size:12px}"
             "td,th{border:1px solid #ccc;padding:2px 4px}</style></head><body>",
             f"<h1>Cohort of {len(overlays)} cases</h1>", "<h2>Overlays</h2>"]
    for i, (case, overlay) in enumerate(overlays):
        with open(overlay, "rb") as stream:
            data = base64.b64encode(stream.read()).decode("ascii")
        caption = html.escape(case)
        if captions and captions[i]:
            caption += f"<br>{html.escape(captions[i])}"
        parts.append(f'<figure><img alt="{html.escape(case)}" src="data:image/png;base64,{data}">'
                     f"<figcaption>{caption}</figcaption></figure>")
    parts.append("<h2>Manifest</h2><table>")
    for i, row in enumerate(table):
        cell = "th" if i == 0 else "td"
        parts.append("<tr>" + "".join(f"<{cell}>{html.escape(v)}</{cell}>" for v in row) + "</tr>")
    parts.append("</table></body></html>")
    with open(path, "w", encoding="utf-8") as stream:
        stream.write("\n".join(parts) + "\n")
