#!/usr/bin/env python3
"""Prints running, success or failed for a Slurm job id, as Snakemake asks.

Asks squeue first (pending and running jobs, and finished ones for a few
minutes), then scontrol (finished jobs the controller still remembers), then
sacct where the cluster keeps accounting. A job that none of them knows has
failed; a controller that does not answer leaves the job running, so that a
busy controller never fails a job.
"""

import subprocess
import sys
import time

RUNNING = {"PENDING", "CONFIGURING", "RUNNING", "COMPLETING", "SUSPENDED", "REQUEUED", "REQUEUE_HOLD",
           "REQUEUE_FED", "RESIZING", "SIGNALING", "STAGE_OUT", "STOPPED", "RESV_DEL_HOLD", "POWER_UP_NODE"}
SUCCESS = {"COMPLETED"}


def ask(command):
    """(standard output or None when the command fails, its standard error)."""
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return None, str(error)
    return (result.stdout if result.returncode == 0 else None), result.stderr


def first_word(text):
    return text.split()[0] if text and text.split() else None


def squeue_state(job):
    """(the job's state or None, whether the controller answered)."""
    text, errors = ask(["squeue", "--noheader", "--jobs", job, "--states", "all", "--format", "%T"])
    return first_word(text), text is not None or "Invalid job id" in errors


def scontrol_state(job):
    text, _ = ask(["scontrol", "show", "job", job])
    for field in (text or "").split():
        if field.startswith("JobState="):
            return field.split("=", 1)[1]
    return None


def sacct_state(job):
    text, _ = ask(["sacct", "--noheader", "--parsable2", "--allocations", "--jobs", job, "--format", "State"])
    return first_word(text)


def state_of(job):
    """The job's Slurm state; UNKNOWN when the controller answers but nobody
    knows the job; None when the controller does not answer."""
    answered = False
    for attempt in range(3):
        if attempt:
            time.sleep(2)
        state, reachable = squeue_state(job)
        answered = answered or reachable
        state = state or scontrol_state(job) or sacct_state(job)
        if state:
            return state
    return "UNKNOWN" if answered else None


def verdict(state):
    if state is None:
        return "running"
    state = state.split()[0].rstrip("+")  # sacct writes "CANCELLED by 0", "CANCELLED+"
    if state in SUCCESS:
        return "success"
    if state in RUNNING:
        return "running"
    return "failed"


if __name__ == "__main__":
    job = sys.argv[1]
    state = state_of(job)
    if state is None:
        print(f"status.py: the Slurm controller does not answer about job {job}", file=sys.stderr)
    elif state == "UNKNOWN":
        print(f"status.py: Slurm knows no job {job}", file=sys.stderr)
    print(verdict(state))
