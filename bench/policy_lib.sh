# What bench/digest, bench/magic and bench/archive share (sourced, not run):
# a validator tree for `validator test-script`, and the best-of-RUNS timer.
#
#   policy_tree DIR VALIDATOR     makes DIR/bin/validator and DIR/config
#   policy_script DIR SCRIPT      points the configuration at SCRIPT
#   measure NAME CMD...           runs CMD $runs times (its output to
#                                 $work/NAME.out); keeps the best CPU time
#                                 (user + system) and wall time, seconds, in
#                                 cpu_best[NAME] and wall_best[NAME]
#   per NAME COUNT                microseconds of CPU per item of NAME

declare -A cpu_best wall_best

policy_tree() {
  mkdir -p "$1/bin" "$1/config"
  cp "$2" "$1/bin/validator"
}

policy_script() {
  cat >"$1/config/validator.yaml" <<YAML
LuaFilePath: $2
MaxRoutines: 1
Servers:
  - Name: bench
    URL: http://127.0.0.1:40001
    User: bench
    Pass: bench
YAML
}

measure() {
  local name=$1
  shift
  local i line u s e
  cpu_best[$name]=""
  wall_best[$name]=""
  for ((i = 0; i < runs; i++)); do
    local TIMEFORMAT='%U %S %R'
    if ! line=$({ time "$@" >"$work/$name.out" 2>"$work/$name.err"; } 2>&1); then
      echo "$name failed:"
      tail -n 20 "$work/$name.err" "$work/$name.out"
      return 1
    fi
    read -r u s e <<<"$line"
    cpu_best[$name]=$(awk -v a="$u" -v b="$s" -v best="${cpu_best[$name]}" \
      'BEGIN { c = a + b; if (best == "" || c < best) print c; else print best }')
    wall_best[$name]=$(awk -v e="$e" -v best="${wall_best[$name]}" \
      'BEGIN { if (best == "" || e < best) print e; else print best }')
  done
}

# net NAME A B: cpu_best/wall_best[NAME] = A's less B's (a run less the
# start-up of an empty script).
net() {
  cpu_best[$1]=$(awk -v a="${cpu_best[$2]}" -v b="${cpu_best[$3]}" 'BEGIN { print a - b }')
  wall_best[$1]=$(awk -v a="${wall_best[$2]}" -v b="${wall_best[$3]}" 'BEGIN { print a - b }')
}

per() {
  awk -v s="${cpu_best[$1]}" -v n="$2" 'BEGIN { printf "%.1f", s * 1e6 / n }'
}

# ratio A B: B's CPU time over A's (how many times A is faster); "n/a" when
# either is below 10 ms, too little for the timer.
ratio() {
  awk -v a="${cpu_best[$1]}" -v b="${cpu_best[$2]}" \
    'BEGIN { if (a < 0.01 || b < 0.01) print "n/a"; else printf "%.2f", b / a }'
}
