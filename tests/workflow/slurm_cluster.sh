# A one-node Slurm cluster on this machine, for tests. Source this file, then
#
#   slurm_cluster_start <directory> <cpus> <memory-mb>
#   ... sbatch, squeue, snakemake --cluster ... (SLURM_CONF is exported) ...
#   slurm_cluster_stop
#
# Everything lives in <directory>: the munge key, socket and seed, slurm.conf,
# the state, spool, pid and log files. The daemons talk to each other at
# 127.0.0.1, given as an address and never looked up by the host name: Debian's
# installer maps the host name to 127.0.1.1, and a machine without /etc/hosts
# cannot resolve it at all, so binding to the name's address would leave the
# node unable to reach its controller. They use free non-default ports and are
# stopped by their process ids. Every wait is bounded in seconds (each probe
# under its own time limit), a daemon that exits ends the wait at once with its
# own last messages, and each daemon ends by itself after
# SLURM_CLUSTER_LIFETIME seconds (default 1800) should the test be killed
# before it could stop them. Needs root (the daemons and the jobs run as root).

slurm_cluster_pids=()
slurm_cluster_lifetime="${SLURM_CLUSTER_LIFETIME:-1800}"

slurm_cluster_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# slurm_cluster_wait <seconds> <command...>: runs the command every half second
# until it succeeds; fails once the given number of seconds has passed, however
# long each try takes (a client asking a dead controller waits about 10 s).
# A shell function is run as is; a program runs under `timeout` for what is
# left of the time, at most 5 s a try.
slurm_cluster_wait() {
  local deadline=$(( SECONDS + $1 )) left
  shift
  while :; do
    left=$(( deadline - SECONDS ))
    [ "$left" -gt 5 ] && left=5
    [ "$left" -le 0 ] && return 1
    if [ "$(type -t "$1")" = function ]; then
      "$@" >/dev/null 2>&1 && return 0
    else
      timeout "$left" "$@" >/dev/null 2>&1 && return 0
    fi
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.5
  done
}

# Succeeds while every daemon started so far runs.
slurm_cluster_alive() {
  local pid
  for pid in "${slurm_cluster_pids[@]}"; do
    slurm_cluster_gone "$pid" && return 1
  done
  return 0
}

# The node is idle, or a daemon has exited (then the wait is over: it failed).
slurm_cluster_node_idle_or_dead() {
  slurm_cluster_alive || return 0
  [ "$(timeout 5 sinfo -h -N -o %t 2>/dev/null)" = idle ]
}

# The daemons' own complaints: the last error and fatal lines of their logs
# (the notes of a first start, which has no saved state yet, left out).
slurm_cluster_report() {
  local dir="$1" daemon file
  for daemon in slurmctld slurmd; do
    file="$dir/$daemon.log"
    [ -s "$file" ] || file="$dir/$daemon.out"
    [ -s "$file" ] || continue
    echo "--- $file" >&2
    { grep -E 'error|fatal' "$file" | grep -v -e 'state file' -e 'NOTE: Trying backup' || tail -n 5 "$file"; } |
      tail -n 6 >&2
  done
}

slurm_cluster_start() {
  local dir="$1" cpus="$2" memory="$3"
  local host ctld_port slurmd_port
  host="$(hostname -s)"
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool"
  chmod 700 "$dir/munge"

  mungekey --create --keyfile="$dir/munge/munge.key" || return 1
  timeout "$slurm_cluster_lifetime" munged --foreground --force --key-file="$dir/munge/munge.key" \
    --socket="$dir/munge/socket" --pid-file="$dir/munge/munged.pid" \
    --log-file="$dir/munge/munged.log" --seed-file="$dir/munge/munged.seed" \
    >"$dir/munge/munged.out" 2>&1 &
  slurm_cluster_pids+=($!)
  slurm_cluster_wait 10 test -S "$dir/munge/socket" || {
    echo "munged did not start:" >&2; cat "$dir/munge/munged.out" "$dir/munge/munged.log" >&2; return 1; }

  ctld_port="$(slurm_cluster_free_port)"
  slurmd_port="$(slurm_cluster_free_port)"
  while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port="$(slurm_cluster_free_port)"; done

  cat >"$dir/slurm.conf" <<EOF
ClusterName=quellixtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port

AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SchedulerType=sched/backfill
AccountingStorageType=accounting_storage/none
JobAcctGatherType=jobacct_gather/none
JobCompType=jobcomp/none
MpiDefault=none
ReturnToService=2
SlurmdParameters=config_overrides
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory State=UNKNOWN
PartitionName=debug Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  export SLURM_CONF="$dir/slurm.conf"

  timeout "$slurm_cluster_lifetime" slurmctld -D -i -f "$SLURM_CONF" >"$dir/slurmctld.out" 2>&1 &
  slurm_cluster_pids+=($!)
  timeout "$slurm_cluster_lifetime" slurmd -D -f "$SLURM_CONF" -N "$host" >"$dir/slurmd.out" 2>&1 &
  slurm_cluster_pids+=($!)
  if ! slurm_cluster_wait 40 slurm_cluster_node_idle_or_dead || ! slurm_cluster_alive; then
    if slurm_cluster_alive; then
      echo "the Slurm node did not become idle within 40 s; the daemons said:" >&2
    else
      echo "a Slurm daemon exited while the cluster started; the daemons said:" >&2
    fi
    slurm_cluster_report "$dir"
    return 1
  fi
}

# Stops the daemons started above, the newest first, and waits for them (at
# most five seconds each, then kills them).
slurm_cluster_gone() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 0
  [[ "$state" == Z* ]]
}

# Each recorded process is the `timeout` that guards a daemon: it passes the
# signal on; a daemon that ignores it is killed with its guard.
slurm_cluster_stop() {
  local i pid daemon
  for (( i = ${#slurm_cluster_pids[@]} - 1; i >= 0; i-- )); do
    pid="${slurm_cluster_pids[$i]}"
    daemon="$(ps -o pid= --ppid "$pid" 2>/dev/null)"
    kill "$pid" 2>/dev/null || continue
    if ! slurm_cluster_wait 5 slurm_cluster_gone "$pid"; then
      kill -9 $daemon "$pid" 2>/dev/null
    fi
    wait "$pid" 2>/dev/null
  done
  slurm_cluster_pids=()
}
