#!/usr/bin/env python3
"""Submits one Snakemake job script to Slurm and prints the job id.

The job asks for its rule's threads, memory (mem_mb) and time (runtime, in
minutes); the partition and account come from the resources slurm_partition
and slurm_account (see config.yaml), and slurm_extra adds any further sbatch
options. Slurm's output of each job goes to logs/slurm/<rule>-<job id>.out.
"""

import json
import os
import re
import shlex
import subprocess
import sys


def job_properties(jobscript):
    with open(jobscript, encoding="utf-8") as stream:
        for line in stream:
            match = re.match(r"# properties = (.*)", line)
            if match:
                return json.loads(match.group(1))
    raise SystemExit(f"submit.py: no job properties in {jobscript}")


def main(jobscript):
    properties = job_properties(jobscript)
    resources = properties.get("resources", {})
    name = properties.get("rule") or properties.get("groupid") or "group"
    os.makedirs(os.path.join("logs", "slurm"), exist_ok=True)
    command = ["sbatch", "--parsable", f"--job-name=quellix-{name}",
               f"--output=logs/slurm/{name}-%j.out",
               f"--cpus-per-task={properties.get('threads', 1)}"]
    if "mem_mb" in resources:
        command.append(f"--mem={resources['mem_mb']}")
    if "runtime" in resources:
        command.append(f"--time={resources['runtime']}")
    for option, key in (("--partition", "slurm_partition"), ("--account", "slurm_account")):
        if resources.get(key):
            command.append(f"{option}={resources[key]}")
    command += shlex.split(str(resources.get("slurm_extra") or ""))
    command.append(jobscript)
    result = subprocess.run(command, capture_output=True, text=True)
    if result.returncode != 0:
        sys.stderr.write(f"submit.py: {' '.join(command)} failed:\n{result.stderr}")
        return result.returncode
    # --parsable prints "<job id>" or "<job id>;<cluster>".
    print(result.stdout.strip().split(";")[0])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[-1]))
