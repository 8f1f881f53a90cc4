# A one-node Slurm cluster on this machine, for tests. Source this file, then
#
#   slurm_cluster_start <directory> <cpus> <memory-mb>
#   ... sbatch, squeue, snakemake --cluster ... (SLURM_CONF is exported) ...
#   slurm_cluster_stop
#
# Everything lives in <directory>: the munge key, socket and seed, slurm.conf,
# the state, spool, pid and log files. The daemons listen on loopback only, on
# free non-default ports, and are stopped by their process ids. Every wait is
# bounded, and each daemon ends by itself after SLURM_CLUSTER_LIFETIME seconds
# (default 1800) should the test be killed before it could stop them. Needs
# root (the daemons and the jobs run as root).

slurm_cluster_pids=()
slurm_cluster_lifetime="${SLURM_CLUSTER_LIFETIME:-1800}"

slurm_cluster_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# slurm_cluster_wait <seconds> <command...>: runs the command every half second
# until it succeeds; fails after the given time.
slurm_cluster_wait() {
  local limit=$(( $1 * 2 )) tries=0
  shift
  until "$@" >/dev/null 2>&1; do
    tries=$(( tries + 1 ))
    [ "$tries" -ge "$limit" ] && return 1
    sleep 0.5
  done
}

slurm_cluster_node_idle() {
  [ "$(sinfo -h -N -o %t 2>/dev/null)" = idle ]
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
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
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
  slurm_cluster_wait 60 slurm_cluster_node_idle || {
    echo "the Slurm node did not become idle:" >&2
    sinfo -N >&2 || true
    tail -n 20 "$dir/slurmctld.log" "$dir/slurmd.log" "$dir/slurmctld.out" "$dir/slurmd.out" >&2
    return 1; }
}

# Stops the daemons started above, the newest first, and waits for them (at
# most ten seconds each, then kills them).
slurm_cluster_gone() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 0
  [[ "$state" == Z* ]]
}

slurm_cluster_stop() {
  local i pid
  for (( i = ${#slurm_cluster_pids[@]} - 1; i >= 0; i-- )); do
    pid="${slurm_cluster_pids[$i]}"
    kill "$pid" 2>/dev/null || continue
    slurm_cluster_wait 10 slurm_cluster_gone "$pid" || kill -9 "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  slurm_cluster_pids=()
}
