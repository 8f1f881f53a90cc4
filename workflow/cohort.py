#!/usr/bin/env python3
"""Cohort files: their validation and the values of every case.

A cohort file (YAML) describes many simulator runs at once:

    cases: 20                 number of cases (>= 1)
    seed: 2026                master seed (integer >= 0)
    name: case                prefix of the case ids (case-0000, case-0001, ...)
    # or a pattern of the ids:  case-id: "BraTS-GLI-{index:05d}-000"
    threads: 2                worker threads of each simulation
    anatomy:                  either a phantom ...
      phantom: {preset: small, seed: {min: 1, max: 4}}
    # ... or data-set directories:  anatomy: {datasets: [brains/a, brains/b]}
    parameters:               per parameter a value, a list or a range
      deformation-initial-pressure: {min: 4, max: 16, scale: log}
      contrast-enhancement-type: [ring, uniform]
    export: {layout: brats2021, previews: false, registration: false}
    acquisition:              how the scanner acquires each case's images (optional)
      preset: [3d-1mm, 2d-5mm-axial]
      all: {snr: {min: 15, max: 40, scale: log}, bias_strength: {min: 0.1, max: 0.4}}
      flair: {slice_thickness_mm: {min: 3, max: 6}}

With export.registration true every run also makes its healthy twin and every
export adds the registration ground truth (quellix-export --registration).

A parameter is a fixed value, a list (case i takes item i modulo its length)
or a range {min, max[, scale: uniform|log]} drawn for every case; integer
parameters draw integers, both ends included. The acquisition block takes
an export preset (or a list of them) and, under `all` (every sequence) or a
sequence (t1, t1c, t2, flair), the export's acquisition settings as values,
lists or ranges; a range under `all` is drawn for each sequence on its own,
and each case gets its own acquisition seed. Every draw is a function of the
master seed, the case index and the parameter's name only, so a case can be
regenerated alone and adding cases never changes the existing ones.

Run as a command, it checks a cohort file and prints the table of its cases:

    python3 workflow/cohort.py cohort.yaml
"""

import hashlib
import math
import os
import re
import reprlib
import string
import sys

LAYOUTS = ("brats2021", "brats2023", "nnunet")
PRESETS = ("small", "standard")
CONTRAST_TYPES = ("ring", "uniform", "none")
LARGEST_SEED = 2**32 - 1

TOP_KEYS = ("cases", "seed", "name", "case-id", "threads", "anatomy", "parameters", "export", "acquisition", "bin",
            "profile")
# Parameter profiles whose model refinements and seed shape a cohort may take
# (their coefficients are given under `parameters` as usual).
PROFILES = ("spec", "visible", "glioblastoma")

# Bounds checked before any job: a cohort beyond them would keep even a dry run
# busy for hours, or make values that fail only when their job runs.
MOST_CASES = 10000
MOST_THREADS = 256
LARGEST_MASTER_SEED = 2**64 - 1
LONGEST_NAME = 64  # case ids and every file named after them stay well inside 255 bytes
LARGEST_TUMOR_RADIUS = 50.0  # mm, the seed command's bound
LARGEST_COORDINATE = 1000.0  # mm
# Voxel sizes of the phantom presets, mm: a seed radius below a voxel holds no voxel.
PRESET_SPACING = {"small": 2.0, "standard": 1.0}

_SHOWN = reprlib.Repr()
_SHOWN.maxstring = 60
_SHOWN.maxother = 60
_SHOWN.maxlist = _SHOWN.maxtuple = _SHOWN.maxdict = _SHOWN.maxset = 4
_SHOWN.maxlevel = 2


def shown(value):
    """A value for a message, cut to a readable length: a YAML alias bomb or a pasted
    file must not turn one line into megabytes."""
    text = _SHOWN.repr(value)
    return text if len(text) <= 120 else text[:117] + "..."


class CohortError(Exception):
    """A cohort file that cannot be run; the text says what to change."""


# What the export accepts as a case id.
CASE_ID = re.compile(r"[A-Za-z0-9_][A-Za-z0-9._-]*")
INDEX_SPEC = re.compile(r"0?(?:[1-9][0-9]?)?d?")


def case_id_pattern(pattern, cases):
    """The case ids a `case-id` pattern gives, and a regular expression that
    matches them. The pattern holds literal text and at least one {index} field
    with an optional integer format (`{index:05d}`); nothing else is
    formatted, so a pattern cannot reach into the program."""
    where = f"case-id: {shown(pattern)}"
    if not isinstance(pattern, str) or not pattern or len(pattern) > LONGEST_NAME:
        raise CohortError(f"{where} is not a pattern of up to {LONGEST_NAME} characters such as "
                          "'BraTS-GLI-{index:05d}-000'")
    regex = []
    fields = 0
    try:
        parts = list(string.Formatter().parse(pattern))
    except ValueError as error:
        raise CohortError(f"{where}: {error}") from None
    for literal, field, spec, conversion in parts:
        regex.append(re.escape(literal))
        if field is None:
            continue
        if field != "index" or conversion is not None or not INDEX_SPEC.fullmatch(spec or ""):
            raise CohortError(f"{where}: the only field is {{index}}, with an optional width such as {{index:05d}}")
        fields += 1
        regex.append(r"\d+")
    if fields == 0:
        raise CohortError(f"{where} has no {{index}} field, so every case would have the same id")
    ids = [pattern.format(index=i) for i in range(cases)]
    # The ids differ in their digits only: the first and the last are the
    # shortest and the longest.
    for case_id in (ids[0], ids[-1]):
        if not CASE_ID.fullmatch(case_id) or len(case_id) > LONGEST_NAME:
            raise CohortError(f"{where} gives {shown(case_id)}, which is not a case id (up to {LONGEST_NAME} letters, "
                              "digits, '.', '_' and '-', not starting with '.' or '-')")
    if len(set(ids)) != len(ids):
        raise CohortError(f"{where} gives the same id to several cases")
    return ids, "".join(regex)


class Parameter:
    """One simulator parameter: its XML element, kind, lower bound and default."""

    def __init__(self, element, kind, default, lowest=None, above=False, highest=None):
        self.element = element
        self.kind = kind  # "int", "float" or "choice"
        self.default = default
        self.lowest = lowest  # smallest valid value (None: no bound)
        self.above = above  # True: the value must be strictly above `lowest`
        self.highest = highest  # largest valid value (None: no bound)

    def check(self, value, where):
        if self.kind == "choice":
            if not isinstance(value, str) or value.lower() not in CONTRAST_TYPES:
                raise CohortError(f"{where}: {shown(value)} is not one of {', '.join(CONTRAST_TYPES)}")
            return value.lower()
        if self.kind == "int":
            if isinstance(value, bool) or not isinstance(value, int):
                raise CohortError(f"{where}: {shown(value)} is not an integer")
        elif isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise CohortError(f"{where}: {shown(value)} is not a finite number")
        if self.lowest is not None:
            if self.above and not value > self.lowest:
                raise CohortError(f"{where}: {shown(value)} must be greater than {self.lowest:g}")
            if not self.above and not value >= self.lowest:
                raise CohortError(f"{where}: {shown(value)} must be at least {self.lowest:g}")
        if self.highest is not None and not value <= self.highest:
            bound = self.highest if self.kind == "int" else f"{self.highest:g}"
            raise CohortError(f"{where}: {shown(value)} must be at most {bound}")
        return int(value) if self.kind == "int" else float(value)


# The simulator's parameters in the order its parameter file lists them, with
# its own defaults and validity rules. The infiltration needs at least one step:
# its early snapshot is taken at the start of a step.
# The upper bounds are far beyond any tumour (a few kPa, tens of steps) and keep a
# case's run within hours.
PARAMETERS = [
    Parameter("deformation-iterations", "int", 1, 0, highest=50),
    Parameter("infiltration-iterations", "int", 2, 1, highest=10000),
    Parameter("infiltration-body-force-iterations", "int", 1, 0, highest=50),
    Parameter("deformation-initial-pressure", "float", 2.0, 0.0, highest=1000.0),
    Parameter("deformation-kappa", "float", 100.0, 0.0, above=True, highest=1e6),
    Parameter("infiltration-time-step", "float", 0.5, 1e-10, above=True, highest=1000.0),
    Parameter("infiltration-early-time", "float", 0.5, 0.0, highest=1e6),
    Parameter("infiltration-body-force-coefficient", "float", 1.0, 0.0, highest=1000.0),
    Parameter("contrast-enhancement-type", "choice", "ring"),
]
SIMULATOR_PARAMETERS = {p.element: p for p in PARAMETERS}
# The tumour seed ball: its radius in mm (default: the seed command's own).
TUMOR_RADIUS = Parameter("tumor-radius", "float", None, 0.0, above=True, highest=LARGEST_TUMOR_RADIUS)
PHANTOM_SEED = Parameter("anatomy.phantom.seed", "int", 1, 0, highest=LARGEST_SEED)
PARAMETER_KEYS = ["tumor-position", "tumor-radius"] + [p.element for p in PARAMETERS]


def unit(seed, index, name, k=0):
    """A number in [0, 1) from the master seed, the case index and a name only."""
    digest = hashlib.sha256(f"{seed}/{index}/{name}/{k}".encode()).digest()
    return (int.from_bytes(digest[:8], "big") >> 11) / float(1 << 53)


def significant(value, digits=4):
    """value rounded to a few significant digits, so that files and tables stay readable."""
    return float(f"{value:.{digits}g}")


def check_keys(mapping, allowed, where):
    if not isinstance(mapping, dict):
        raise CohortError(f"{where}: expected a mapping of keys to values, got {shown(mapping)}")
    for key in mapping:
        if key not in allowed:
            raise CohortError(f"{where}: unknown key {shown(key)} (known keys: {', '.join(allowed)})")


class Value:
    """A fixed value, a list to cycle through or a range to draw from."""

    def __init__(self, parameter, given, where):
        self.parameter = parameter
        self.fixed = self.items = self.low = self.high = None
        self.log = False
        if isinstance(given, list):
            if not given:
                raise CohortError(f"{where}: the list is empty")
            self.items = [parameter.check(v, f"{where}[{i}]") for i, v in enumerate(given)]
        elif isinstance(given, dict):
            if parameter.kind == "choice":
                raise CohortError(f"{where}: give a value or a list of values, not a range")
            check_keys(given, ("min", "max", "scale"), where)
            if "min" not in given or "max" not in given:
                raise CohortError(f"{where}: a range needs both min and max")
            self.low = parameter.check(given["min"], f"{where}.min")
            self.high = parameter.check(given["max"], f"{where}.max")
            if self.low > self.high:
                raise CohortError(f"{where}: min {shown(given['min'])} is greater than max {shown(given['max'])}")
            scale = given.get("scale", "uniform")
            if scale not in ("uniform", "log"):
                raise CohortError(f"{where}.scale: {shown(scale)} is not uniform or log")
            self.log = scale == "log"
            if self.log and self.low <= 0:
                raise CohortError(f"{where}: a log range needs min > 0")
        else:
            self.fixed = parameter.check(given, where)

    def is_range(self):
        return self.low is not None

    def at(self, seed, index, name):
        if self.fixed is not None:
            return self.fixed
        if self.items is not None:
            return self.items[index % len(self.items)]
        u = unit(seed, index, name)
        if self.parameter.kind == "int":
            if self.log:
                span = math.log(self.high + 1) - math.log(self.low)
                value = int(math.exp(math.log(self.low) + u * span))
            else:
                value = self.low + int(u * (self.high - self.low + 1))
            return min(max(value, self.low), self.high)
        if self.log:
            value = math.exp(math.log(self.low) + u * (math.log(self.high) - math.log(self.low)))
        else:
            value = self.low + u * (self.high - self.low)
        return min(max(significant(value), self.low), self.high)


# The export's acquisition protocols: its presets, the sequences and the
# settings of each sequence with their valid values (quellix-export --help).
ACQUISITION_PRESETS = ("3d-1mm", "3d-1mm-motion", "2d-3mm-axial", "2d-5mm-axial", "2d-5mm-coronal", "clinical-mixed")
SEQUENCES = ("t1", "t1c", "t2", "flair")


class AcquisitionKey:
    """One acquisition setting: a number in [low, high], a whole number, or a word."""

    def __init__(self, name, kind, low=None, high=None, words=()):
        self.element = name
        self.kind = kind  # "float", "int" or "choice"
        self.low, self.high, self.words = low, high, words

    def check(self, value, where):
        if self.kind == "choice":
            if not isinstance(value, str) or value not in self.words:
                raise CohortError(f"{where}: {value!r} is not one of {', '.join(self.words)}")
            return value
        if self.kind == "int" and (isinstance(value, bool) or not isinstance(value, int)):
            raise CohortError(f"{where}: {value!r} is not an integer")
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            raise CohortError(f"{where}: {value!r} is not a finite number")
        if not self.low <= value <= self.high:
            raise CohortError(f"{where}: {value!r} is not from {self.low:g} to {self.high:g}")
        if self.element == "snr" and 0 < value < 1:
            raise CohortError(f"{where}: {value!r} is below 1 (0 for no added noise)")
        return int(value) if self.kind == "int" else float(value)


ACQUISITION_KEYS = {k.element: k for k in [
    AcquisitionKey("slice_orientation", "choice", words=("axial", "coronal", "sagittal")),
    AcquisitionKey("slice_thickness_mm", "float", 0.0, 20.0),
    AcquisitionKey("slice_spacing_mm", "float", 0.0, 20.0),
    AcquisitionKey("slice_profile", "choice", words=("gaussian", "box")),
    AcquisitionKey("in_plane_resolution_mm", "float", 0.0, 10.0),
    AcquisitionKey("bias_strength", "float", 0.0, 1.0),
    AcquisitionKey("snr", "float", 0.0, 10000.0),
    AcquisitionKey("motion_mm", "float", 0.0, 20.0),
    AcquisitionKey("motion_events", "int", 1, 16),
    AcquisitionKey("phase_encoding", "choice", words=("lr", "ap", "si")),
]}
PRESET_CHOICE = AcquisitionKey("acquisition.preset", "choice", words=ACQUISITION_PRESETS)


class Acquisition:
    """The acquisition block of a cohort file: what each case's protocol draws."""

    def __init__(self, block):
        check_keys(block, ("preset",) + ("all",) + SEQUENCES, "acquisition")
        self.preset = None if block.get("preset") is None else Value(PRESET_CHOICE, block["preset"], "acquisition.preset")
        self.settings = {}
        for group in ("all",) + SEQUENCES:
            given = block.get(group) or {}
            check_keys(given, tuple(ACQUISITION_KEYS), f"acquisition.{group}")
            self.settings[group] = {key: Value(ACQUISITION_KEYS[key], value, f"acquisition.{group}.{key}")
                                    for key, value in given.items()}

    def draw(self, seed, index):
        """The protocol of case `index`, as the export reads it from a file."""
        protocol = {}
        if self.preset is not None:
            protocol["preset"] = self.preset.at(seed, index, "acquisition.preset")
        protocol["seed"] = int(unit(seed, index, "acquisition.seed") * 2**32)
        for sequence in SEQUENCES:
            drawn = {}
            for group in ("all", sequence):
                for key, value in self.settings[group].items():
                    drawn[key] = value.at(seed, index, f"acquisition.{sequence}.{key}")
            if drawn:
                protocol[sequence] = drawn
        return protocol


def last_step_start(iterations, time_step):
    """The time at which the last infiltration step starts, summed step by step
    as the simulator sums it; its early snapshot must be taken by then."""
    t = 0.0
    for _ in range(iterations - 1):
        t += time_step
    return t


def round_down(limit):
    """The largest number of four significant digits not above limit (or limit itself)."""
    if limit <= 0:
        return 0.0
    quantum = 10.0 ** (math.floor(math.log10(limit)) - 3)
    candidate = float(f"{math.floor(limit / quantum) * quantum:.4g}")
    return candidate if candidate <= limit else limit


class Cohort:
    """A validated cohort file and the values of each of its cases."""

    def __init__(self, config, check_paths=True):
        if not isinstance(config, dict) or not config:
            raise CohortError("the cohort file is empty or not a mapping; "
                              "give it with --configfile cohort.yaml")
        check_keys(config, TOP_KEYS, "cohort")
        if "cases" not in config:
            raise CohortError("cohort: the key 'cases' (the number of cases) is missing")
        cases = config["cases"]
        if isinstance(cases, bool) or not isinstance(cases, int) or cases < 1:
            raise CohortError(f"cases: {shown(cases)} is not a whole number of cases >= 1")
        if cases > MOST_CASES:
            raise CohortError(f"cases: {cases} is above {MOST_CASES}, the most cases one cohort holds; "
                              "split it into several cohorts")
        self.cases = cases
        seed = config.get("seed", 0)
        if isinstance(seed, bool) or not isinstance(seed, int) or not 0 <= seed <= LARGEST_MASTER_SEED:
            raise CohortError(f"seed: {shown(seed)} is not an integer from 0 to {LARGEST_MASTER_SEED}")
        self.seed = seed
        self.name = config.get("name", "case")
        if not isinstance(self.name, str) or not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_-]*", self.name):
            raise CohortError(f"name: {shown(self.name)} must be letters, digits, '_' and '-', starting with a letter or digit")
        if len(self.name) > LONGEST_NAME:
            raise CohortError(f"name: {shown(self.name)} is {len(self.name)} characters long, more than {LONGEST_NAME}")
        if "case-id" in config and "name" in config:
            raise CohortError("cohort: give either name or case-id, not both")
        threads = config.get("threads", 2)
        if isinstance(threads, bool) or not isinstance(threads, int) or not 1 <= threads <= MOST_THREADS:
            raise CohortError(f"threads: {shown(threads)} is not a whole number from 1 to {MOST_THREADS}")
        self.threads = threads
        self.bin = config.get("bin", "")
        if not isinstance(self.bin, str):
            raise CohortError(f"bin: {shown(self.bin)} is not a directory name")
        if self.bin and check_paths and not os.path.isfile(os.path.join(self.bin, "quellix")):
            raise CohortError(f"bin: {shown(self.bin)} is not a directory holding the quellix commands")
        self.profile = config.get("profile", "spec")
        if self.profile not in PROFILES:
            raise CohortError(f"profile: {shown(self.profile)} is not one of {', '.join(PROFILES)}")
        self._read_anatomy(config.get("anatomy"), check_paths)
        self._read_parameters(config.get("parameters") or {})
        self._read_export(config.get("export") or {})
        block = config.get("acquisition")
        self.acquisition = None if block is None else Acquisition(block)
        if "case-id" in config:
            self.ids, self.id_regex = case_id_pattern(config["case-id"], self.cases)
        else:
            width = max(4, len(str(self.cases - 1)))
            self.ids = [f"{self.name}-{i:0{width}d}" for i in range(self.cases)]
            self.id_regex = re.escape(self.name) + r"-\d+"
        self.index = {case_id: i for i, case_id in enumerate(self.ids)}
        # Every case is drawn now, so that a value that cannot run is reported
        # before any job starts.
        self.values = [self._draw(i) for i in range(self.cases)]

    def _read_anatomy(self, anatomy, check_paths):
        if anatomy is None:
            raise CohortError("cohort: the key 'anatomy' (phantom or datasets) is missing")
        check_keys(anatomy, ("phantom", "datasets"), "anatomy")
        if len(anatomy) != 1:
            raise CohortError("anatomy: give either phantom or datasets")
        self.phantom = None
        self.datasets = None
        if "phantom" in anatomy:
            phantom = anatomy["phantom"] or {}
            check_keys(phantom, ("preset", "seed"), "anatomy.phantom")
            self.preset = phantom.get("preset", "small")
            if self.preset not in PRESETS:
                raise CohortError(f"anatomy.phantom.preset: {shown(self.preset)} is not one of {', '.join(PRESETS)}")
            self.phantom = Value(PHANTOM_SEED, phantom.get("seed", 1), "anatomy.phantom.seed")
            for bound in (self.phantom.fixed, self.phantom.low, self.phantom.high, *(self.phantom.items or [])):
                if bound is not None and bound > LARGEST_SEED:
                    raise CohortError(f"anatomy.phantom.seed: {bound} is above {LARGEST_SEED}")
        else:
            datasets = anatomy["datasets"]
            if isinstance(datasets, str):
                datasets = [datasets]
            if not isinstance(datasets, list) or not datasets:
                raise CohortError("anatomy.datasets: give a directory or a list of directories")
            for i, directory in enumerate(datasets):
                if not isinstance(directory, str) or not directory:
                    raise CohortError(f"anatomy.datasets[{i}]: {shown(directory)} is not a directory name")
                if check_paths and not os.path.isfile(os.path.join(directory, "labels.mha")):
                    raise CohortError(f"anatomy.datasets[{i}]: {directory} is not a data set (no labels.mha in it)")
            self.datasets = datasets

    def _read_parameters(self, parameters):
        check_keys(parameters, PARAMETER_KEYS, "parameters")
        self.given = {}
        for p in PARAMETERS:
            self.given[p.element] = Value(p, parameters.get(p.element, p.default), f"parameters.{p.element}")
        radius = parameters.get("tumor-radius")
        self.radius = None if radius is None else Value(TUMOR_RADIUS, radius, "parameters.tumor-radius")
        if self.radius is not None:
            voxel = self._largest_voxel()
            smallest = min(v for v in (self.radius.fixed, self.radius.low, *(self.radius.items or [])) if v is not None)
            if voxel is not None and smallest < voxel:
                raise CohortError(f"parameters.tumor-radius: {smallest:g} mm is below the voxel size of the "
                                  f"anatomy ({voxel:g} mm): the seed would hold no voxel")
        position = parameters.get("tumor-position", "white-matter")
        where = "parameters.tumor-position"
        self.near = None
        self.within = 0.0
        if isinstance(position, dict):
            check_keys(position, ("near", "within"), where)
            near = position.get("near")
            if (not isinstance(near, list) or len(near) != 3
                    or not all(isinstance(c, (int, float)) and not isinstance(c, bool) and math.isfinite(c) for c in near)):
                raise CohortError(f"{where}.near: give a point [x, y, z] in mm")
            if any(abs(c) > LARGEST_COORDINATE for c in near):
                raise CohortError(f"{where}.near: {shown(near)} lies more than {LARGEST_COORDINATE:g} mm from the origin")
            self.near = [float(c) for c in near]
            within = position.get("within", 0.0)
            if (isinstance(within, bool) or not isinstance(within, (int, float))
                    or not 0 <= within <= LARGEST_COORDINATE):
                raise CohortError(f"{where}.within: {shown(within)} is not a distance in mm from 0 to {LARGEST_COORDINATE:g}")
            self.within = float(within)
        elif position != "white-matter":
            raise CohortError(f"{where}: {shown(position)} is neither white-matter nor {{near: [x, y, z], within: mm}}")

    def _largest_voxel(self):
        """The largest voxel size of the cohort's anatomies in mm, None when unknown."""
        if self.phantom is not None:
            return PRESET_SPACING[self.preset]
        sizes = [header_spacing(os.path.join(d, "labels.mha")) for d in self.datasets]
        sizes = [s for s in sizes if s is not None]
        return max(sizes) if sizes else None

    def _read_export(self, export):
        check_keys(export, ("layout", "previews", "registration"), "export")
        self.layout = export.get("layout", "brats2021")
        if self.layout not in LAYOUTS:
            raise CohortError(f"export.layout: {shown(self.layout)} is not one of {', '.join(LAYOUTS)}")
        self.previews = export.get("previews", False)
        if not isinstance(self.previews, bool):
            raise CohortError(f"export.previews: {shown(self.previews)} is not true or false")
        self.registration = export.get("registration", False)
        if not isinstance(self.registration, bool):
            raise CohortError(f"export.registration: {shown(self.registration)} is not true or false")

    def _draw(self, index):
        case_id = self.ids[index]
        values = {"case": case_id}
        if self.phantom is not None:
            values["dataset"] = f"phantom-{self.preset}-{self.phantom.at(self.seed, index, 'anatomy')}"
        else:
            values["dataset"] = self.datasets[index % len(self.datasets)]
        if self.near is None:
            values["tumor-position"] = "white-matter"
            values["tumor-placement-seed"] = int(unit(self.seed, index, "tumor-position") * 2**32)
        else:
            values["tumor-position"] = ",".join(f"{c:g}" for c in self._near_point(index))
            values["tumor-placement-seed"] = None
        values["tumor-radius"] = None if self.radius is None else self.radius.at(self.seed, index, "tumor-radius")
        for element, choice in self.given.items():
            values[element] = choice.at(self.seed, index, element)
        self._keep_early_time_valid(values, index)
        protocol = None if self.acquisition is None else self.acquisition.draw(self.seed, index)
        values["acquisition-preset"] = None if protocol is None else protocol.get("preset")
        values["acquisition-seed"] = None if protocol is None else protocol["seed"]
        values["acquisition"] = None if protocol is None else acquisition_text(protocol)
        return values

    def _near_point(self, index):
        """A point drawn uniformly in the ball of radius `within` around `near`."""
        for k in range(1000):
            d = [2.0 * unit(self.seed, index, "tumor-position", 3 * k + j) - 1.0 for j in range(3)]
            if sum(c * c for c in d) <= 1.0:
                return [significant(c + self.within * e, 6) for c, e in zip(self.near, d)]
        return list(self.near)

    def _keep_early_time_valid(self, values, index):
        element = "infiltration-early-time"
        limit = last_step_start(values["infiltration-iterations"], values["infiltration-time-step"])
        if values[element] <= limit:
            return
        if self.given[element].is_range():
            values[element] = round_down(limit)
            return
        raise CohortError(
            f"parameters.{element}: {values[element]:g} is after the start of the last infiltration step of "
            f"{self.ids[index]} ({values['infiltration-iterations']} steps of {values['infiltration-time-step']:g} "
            f"start at most at t = {limit:g}); give a smaller early time, a range, or more steps")

    def case(self, case_id):
        return self.values[self.index[case_id]]

    def tool(self, name):
        """The command `name`, from the `bin` directory if one is given."""
        return os.path.join(self.bin, name) if self.bin else name


def header_spacing(path):
    """The largest voxel size of a MetaImage file from its ElementSpacing line, or None."""
    try:
        with open(path, "rb") as stream:
            for raw in stream:
                key, _, value = raw.decode("latin-1").partition("=")
                if key.strip() == "ElementSpacing":
                    return max(float(v) for v in value.split())
                if key.strip() == "ElementDataFile":
                    break
    except (OSError, ValueError):
        pass
    return None


def number_text(value):
    """A number as the parameter file and the manifest hold it."""
    if isinstance(value, float):
        return repr(value)
    return str(value)


def xml_text(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def parameter_file(values, input_directory, output_directory, seed_file, healthy=False, refinements=""):
    """The simulator's parameter file for one case, with FLAIR for the export,
    when asked the healthy twin for its registration ground truth, and the
    profile's model refinements (XML element lines) when given."""
    lines = ['<?xml version="1.0"?>', "<tumor-simulation-parameters>"]
    elements = [("dataset-name", values["case"]), ("input-directory", input_directory),
                ("output-directory", output_directory), ("deformation-seed", seed_file)]
    elements += [(p.element, values[p.element]) for p in PARAMETERS]
    for element, value in elements:
        text = value if isinstance(value, str) else number_text(value)
        lines.append(f"<{element}>{xml_text(text)}</{element}>")
    lines.append("<synthesize-flair/>")
    if healthy:
        lines.append("<synthesize-healthy/>")
    lines += [line for line in refinements.splitlines() if line.strip()]
    lines.append("</tumor-simulation-parameters>")
    return "\n".join(lines) + "\n"


def acquisition_text(protocol):
    """A case's acquisition protocol as one line of JSON: the export's protocol file and the manifest's cell."""
    import json

    return json.dumps(protocol, separators=(",", ":"))


def table_columns():
    return (["case", "dataset", "tumor-position", "tumor-placement-seed", "tumor-radius"] + [p.element for p in PARAMETERS]
            + ["acquisition-preset", "acquisition-seed", "acquisition"])


def cell(value):
    return "" if value is None else number_text(value) if not isinstance(value, str) else value


def load(path, check_paths=True):
    """The cohort in a YAML file."""
    import yaml

    try:
        with open(path, encoding="utf-8") as stream:
            config = yaml.safe_load(stream)
    except OSError as error:
        raise CohortError(f"cannot be read: {error.strerror}") from None
    except yaml.YAMLError as error:
        mark = getattr(error, "problem_mark", None)
        where = f" (line {mark.line + 1}, column {mark.column + 1})" if mark else ""
        problem = getattr(error, "problem", None) or "cannot be parsed"
        raise CohortError(f"is not valid YAML: {problem}{where}") from None
    return Cohort(config, check_paths)


def main(argv):
    if len(argv) != 2 or argv[1] in ("-h", "--help"):
        print("Usage: cohort.py <cohort.yaml>\n\nChecks a cohort file and prints the values of its cases.",
              file=sys.stderr if len(argv) != 2 else sys.stdout)
        return 0 if len(argv) == 2 else 2
    try:
        cohort = load(argv[1])
    except CohortError as error:
        print(f"{argv[1]}: {error}", file=sys.stderr)
        return 1
    columns = table_columns()
    print("\t".join(columns))
    for values in cohort.values:
        print("\t".join(cell(values[c]) for c in columns))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
