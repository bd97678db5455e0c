#!/usr/bin/env bash
# compare.sh: the channel beside a broker-to-broker shovel, side by side in
# one run, in the four shapes (drain and stream, persistent and
# non-persistent), alternating: each pair runs the shovel, then the
# channel (then the channel of BASE_STAGE when given, for before/after).
# Prints each run, then per shape min/median/max of each side and the
# ratio of the medians, with the machine's load and the raw figures.
#
# Run from the project's root after a build. Environment: STAGE (the
# channel's staged build, build/default/stage), BASE_STAGE (none), BENCH
# (build/default/bench/channel_bench), PEER (the directory of rmqbench.py,
# ../shared/bench/peer), SHAPES ("drain:p drain:n stream:p stream:n"),
# PAIRS (3), N (50000), SIZE (1024), BATCHSZ (50), PIPELINE (1).
# Needs rabbitmq-server and python3-pika (Debian packages); starts its own
# two nodes and epmd on private loopback ports and stops them by pid.
set -u
root=$PWD
here=$(cd "$(dirname "$0")" && pwd)
STAGE=${STAGE:-$root/build/default/stage}
BASE_STAGE=${BASE_STAGE:-}
BENCH=${BENCH:-$root/build/default/bench/channel_bench}
PEER=${PEER:-$root/../shared/bench/peer}
SHAPES=${SHAPES:-drain:p drain:n stream:p stream:n}
PAIRS=${PAIRS:-3} N=${N:-50000} SIZE=${SIZE:-1024} BATCHSZ=${BATCHSZ:-50} PIPELINE=${PIPELINE:-1}
RMQ=/usr/lib/rabbitmq/bin
PY=/usr/bin/python3
[[ -x $BENCH ]] || { echo "no $BENCH (build first)"; exit 2; }
[[ -x $RMQ/rabbitmq-server ]] || { echo "RabbitMQ is not installed (apt-get install -y rabbitmq-server python3-pika)"; exit 2; }
[[ -f $PEER/rmqbench.py ]] || { echo "no rmqbench.py in $PEER (set PEER)"; exit 2; }

D=$(mktemp -d /tmp/compare.XXXXXX)
started=()
chosen=" "
free_port() {
  local c
  for _ in $(seq 200); do
    c=$((20000 + RANDOM % 12000))
    [[ $chosen == *" $c "* ]] && continue
    if ! ss -Htan "sport = :$c" 2>/dev/null | grep -q .; then chosen="$chosen$c "; echo "$c"; return 0; fi
  done
  return 1
}
AMQP1=$(free_port) && AMQP2=$(free_port) && DIST1=$(free_port) && DIST2=$(free_port) && EPMD_PORT=$(free_port) ||
  { echo "no free TCP ports"; exit 2; }

rmq_env() {
  local n=$1 b=$D/rmq$1
  export HOME=$D/home RABBITMQ_CONF_ENV_FILE=$b/env.conf RABBITMQ_NODENAME=cb$n@localhost
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1 RABBITMQ_MNESIA_BASE=$b/mnesia RABBITMQ_LOG_BASE=$b/log
  export RABBITMQ_ENABLED_PLUGINS_FILE=$b/enabled_plugins RABBITMQ_CONFIG_FILE=$b/rabbitmq.conf
  export RABBITMQ_ADVANCED_CONFIG_FILE=$b/advanced.config RABBITMQ_PID_FILE=$b/beam.pid
  export ERL_EPMD_ADDRESS=127.0.0.1 ERL_EPMD_PORT=$EPMD_PORT
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  if [[ $n == 1 ]]; then export RABBITMQ_NODE_PORT=$AMQP1 RABBITMQ_DIST_PORT=$DIST1; else export RABBITMQ_NODE_PORT=$AMQP2 RABBITMQ_DIST_PORT=$DIST2; fi
}
rmq_start() {
  local n=$1 b=$D/rmq$1 port
  mkdir -p "$b/mnesia" "$b/log" "$D/home"
  : >"$b/env.conf"
  port=$AMQP1; [[ $n == 2 ]] && port=$AMQP2
  echo "listeners.tcp.default = 127.0.0.1:$port" >"$b/rabbitmq.conf"
  if [[ $n == 1 ]]; then echo '[rabbitmq_shovel].' >"$b/enabled_plugins"; else echo '[].' >"$b/enabled_plugins"; fi
  (rmq_env "$n"; setsid "$RMQ/rabbitmq-server" >>"$b/log/stdout.log" 2>&1 </dev/null &)
  started+=("$n")
  for _ in $(seq 240); do
    (rmq_env "$n"; "$RMQ/rabbitmqctl" -q await_startup --timeout 1 >/dev/null 2>&1) && return 0
    sleep 0.5
  done
  echo "RabbitMQ node $n did not start; see $b/log"
  return 1
}
cleanup() {
  for n in "${started[@]}"; do
    local beam
    beam=$(cat "$D/rmq$n/beam.pid" 2>/dev/null)
    (rmq_env "$n"; "$RMQ/rabbitmqctl" -q stop >/dev/null 2>&1)
    if [[ -n $beam ]]; then
      for _ in $(seq 100); do kill -0 "$beam" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$beam" 2>/dev/null
    fi
  done
  local epmd
  epmd=$(ss -Hltnp "sport = :$EPMD_PORT" 2>/dev/null | sed -n 's/.*"epmd",pid=\([0-9]*\).*/\1/p' | head -n1)
  [[ -n $epmd ]] && kill "$epmd" 2>/dev/null
  rm -rf "$D"
}
trap cleanup EXIT
trap 'exit 2' INT TERM

(rmq_env 1; export -p | grep -E ' (HOME|RABBITMQ_[A-Z_]*|ERL_[A-Z_]*)=' >"$D/rmqenv")
printf '#!/usr/bin/env bash\n. "%s/rmqenv"\nexec %s/rabbitmqctl -q "$@"\n' "$D" "$RMQ" >"$D/rmqctl"
chmod +x "$D/rmqctl"

settings="--batch $BATCHSZ --pipeline $PIPELINE -n $N --size $SIZE"
echo "compare: N=$N $SIZE-byte messages, BATCHSZ=$BATCHSZ PIPELINE=$PIPELINE, pairs=$PAIRS"
echo "  stage $STAGE${BASE_STAGE:+, base $BASE_STAGE}"
echo "  $(uptime)"
"$BENCH" --stage "$STAGE" --raw-only $settings | sed 1d | sed 's/^/  /'
rmq_start 1 && rmq_start 2 || exit 2

declare -A rates
run_one() {  # side shape kind -> rate (0 on failure)
  local out
  case $1 in
    shovel) out=$("$PY" "$here/shovel_shapes.py" "$PEER" "$AMQP1" "$AMQP2" "$D/rmqctl" "$2" "$3" "$N" "$SIZE" 2>&1 | tail -n 1)
            out=${out#rate=} ;;
    *) local stage=$STAGE; [[ $1 == base ]] && stage=$BASE_STAGE
       out=$("$BENCH" --stage "$stage" --no-raw --shape "$2" --persistence "$3" $settings 2>&1 | tail -n 1)
       [[ $out == *" msg/s" ]] && out=$(echo "$out" | sed 's/.*: \([0-9]*\) msg\/s/\1/') ;;
  esac
  [[ $out =~ ^[0-9]+$ ]] || { echo "    $1 $2 $3 failed: $out" >&2; out=0; }
  echo "$out"
}
sides="shovel channel"
[[ -n $BASE_STAGE ]] && sides="shovel channel base"
for pair in $(seq "$PAIRS"); do
  echo "  pair $pair: $(uptime | sed 's/.*load/load/')"
  for s in $SHAPES; do
    line="    ${s/:/ }:"
    for side in $sides; do
      r=$(run_one "$side" "${s%%:*}" "${s##*:}")
      rates[$side.$s]="${rates[$side.$s]:-} $r"
      line="$line $side $r"
    done
    echo "$line msg/s"
  done
done
stats() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {m = NR % 2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2; printf "%d/%d/%d", a[1], m, a[NR]}'; }
med() { echo "$1" | stats | cut -d/ -f2; }
echo "per shape, min/median/max msg/s (ratio of medians to the shovel):"
for s in $SHAPES; do
  sh=$(med "${rates[shovel.$s]}")
  line="  ${s/:/ }: shovel $(echo "${rates[shovel.$s]}" | stats)"
  for side in ${sides#shovel }; do
    m=$(med "${rates[$side.$s]}")
    line="$line, $side $(echo "${rates[$side.$s]}" | stats) ($(awk -v a="$m" -v b="$sh" 'BEGIN {printf "%.2fx", b ? a / b : 0}'))"
  done
  echo "$line"
done
echo "  $(uptime)"
