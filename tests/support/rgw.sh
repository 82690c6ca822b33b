#!/usr/bin/env bash
# A private single-node Ceph cluster with a RADOS gateway (S3) on 127.0.0.1,
# for the S3 tests, the main job's --s3 run and the S3 benchmark.
#
#   rgw.sh run CMD [ARGS...]   start a cluster, run CMD with the ZUD_RGW_*
#                              variables below set, stop the cluster however
#                              CMD ends; exit 77 (skipped) without ceph
#   rgw.sh start DIR           start a cluster whose state lives in DIR
#                              (which must not exist); DIR/rgw.env holds the
#                              variables
#   rgw.sh stop DIR            stop every daemon of DIR's cluster, remove it
#   rgw.sh kill-rgw DIR        SIGKILL the gateway (the cluster stays up)
#   rgw.sh stop-rgw DIR        SIGTERM the gateway and wait for it to go
#   rgw.sh start-rgw DIR       start the gateway again on the same port
#   rgw.sh available           exit 0 when the ceph daemons are installed
#
# Variables: ZUD_RGW_DIR, ZUD_RGW_ENDPOINT (http://127.0.0.1:PORT),
# ZUD_RGW_ACCESS_KEY, ZUD_RGW_SECRET_KEY (random for every cluster),
# ZUD_RGW_BUCKET (an empty bucket made at start), ZUD_RGW_SCRIPT (this file),
# ZUD_RGW_HTTPS_ENDPOINT and ZUD_RGW_CA_FILE (the same gateway over TLS with a
# self-signed certificate for 127.0.0.1 and localhost).  The gateway also
# takes virtual-host requests for <bucket>.localhost.  Lines in
# ZUD_RGW_EXTRA_CONF are added to the [global] section (for experiments).
#
# The cluster is one monitor and one bluestore OSD on a sparse file in
# /dev/shm, no manager; it is tuned for a fast start (a few seconds) rather
# than for throughput.  Every wait is bounded: a start that does not finish in
# a few minutes fails and leaves nothing running.  The bounds are generous
# (the daemons start slowly on a small machine loaded with other tests).
set -euo pipefail
SELF=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
DAEMONS=(ceph-mon ceph-osd radosgw radosgw-admin ceph-authtool monmaptool ceph)

die() {
  echo "rgw.sh: $*" >&2
  exit 1
}

available() {
  local d
  for d in "${DAEMONS[@]}"; do command -v "$d" >/dev/null 2>&1 || return 1; done
}

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# True while PID is a live process: gone and zombie (this machine's init
# reaps late) both count as stopped.
alive() {
  local state
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# Signals the daemon recorded in DIR/NAME.pid and waits up to SECS for it.
stop_daemon() {
  local dir=$1 name=$2 sig=$3 secs=$4 pid i
  [ -f "$dir/$name.pid" ] || return 0
  pid=$(cat "$dir/$name.pid")
  kill "-$sig" "$pid" 2>/dev/null || true
  for ((i = 0; i < secs * 20; i++)); do
    alive "$pid" || break
    sleep 0.05
  done
  if alive "$pid"; then
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do
      alive "$pid" || break
      sleep 0.05
    done
  fi
  rm -f "$dir/$name.pid"
}

# Runs a daemon in the foreground of a background job and records its pid.
spawn() {
  local dir=$1 name=$2
  shift 2
  "$@" >>"$dir/log/$name.out" 2>&1 </dev/null &
  echo $! >"$dir/$name.pid"
  disown $!  # no "Killed" notice from this shell when it is stopped
}

ceph_cli() {
  timeout 30 ceph --conf "$CONF" --connect-timeout 20 "$@"
}

# Waits until the gateway answers HTTP on its port (any status will do).
wait_rgw() {
  local dir=$1 port=$2 i pid
  pid=$(cat "$dir/radosgw.pid")
  for ((i = 0; i < 1800; i++)); do
    if curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$port/"; then return 0; fi
    alive "$pid" || die "radosgw exited early; see $dir/log"
    sleep 0.1
  done
  die "radosgw did not answer on port $port within 180 s"
}

start_rgw() {
  local dir=$1
  # shellcheck disable=SC1091
  . "$dir/rgw.env"
  CONF=$dir/ceph.conf
  spawn "$dir" radosgw radosgw -f --conf "$CONF" -n client.rgw.zud
  wait_rgw "$dir" "${ZUD_RGW_ENDPOINT##*:}"
}

write_conf() {
  local dir=$1 shm=$2 fsid=$3 mon_port=$4 rgw_port=$5 tls_port=$6
  cat >"$dir/ceph.conf" <<EOF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
public addr = 127.0.0.1
ms bind ipv6 = false
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $dir/keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
crash dir = $dir/crash
pid file =
log to stderr = false
err to stderr = true
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
paxos propose interval = 0.01
paxos min wait = 0.001
mon data = $dir/mon
osd data = $dir/osd
osd objectstore = bluestore
bluestore block path = $shm/block
bluestore block create = true
bluestore block size = 8589934592
bluestore fsck on mount = false
bluestore cache autotune = false
bluestore cache size = 268435456
bdev aio poll ms = 10
osd memory target = 1073741824
${ZUD_RGW_EXTRA_CONF:-}

[client.rgw.zud]
rgw frontends = beast endpoint=127.0.0.1:$rgw_port ssl_endpoint=127.0.0.1:$tls_port ssl_certificate=$dir/tls.crt ssl_private_key=$dir/tls.key tcp_nodelay=1
rgw dns name = localhost
rgw data = $dir/rgw
rgw enable usage log = false
EOF
}

make_keyring() {
  local k=$1/keyring
  ceph-authtool --create-keyring "$k" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool "$k" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
    --cap mds 'allow *' --cap mgr 'allow *' >/dev/null
  ceph-authtool "$k" --gen-key -n osd.0 --cap mon 'allow profile osd' --cap osd 'allow *' \
    --cap mgr 'allow profile osd' >/dev/null
  ceph-authtool "$k" --gen-key -n client.rgw.zud --cap mon 'allow rw' --cap osd 'allow rwx' \
    --cap mgr 'allow rw' >/dev/null
  chmod 600 "$k"
}

wait_osd_up() {
  local i
  for ((i = 0; i < 1200; i++)); do
    if ceph_cli osd stat 2>/dev/null | grep -q '1 up'; then return 0; fi
    sleep 0.1
  done
  die "the OSD did not come up within 120 s; see $DIR/log"
}

# A self-signed certificate for 127.0.0.1 and localhost: the gateway's https
# endpoint, and the CA file a client trusts it with.
make_certificate() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost \
    -keyout "$1/tls.key" -out "$1/tls.crt" >/dev/null 2>&1
  chmod 600 "$1/tls.key"
}

random_text() {
  local s
  s=$(head -c 4000 /dev/urandom | tr -dc "$2")
  echo "${s:0:$1}"
}

# A bucket made with a signed request (the gateway has no admin command for it).
make_bucket() {
  local endpoint=$1 access=$2 secret=$3 bucket=$4
  curl -sS -f --max-time 20 -X PUT --aws-sigv4 "aws:amz:us-east-1:s3" \
    --user "$access:$secret" -H "x-amz-content-sha256: UNSIGNED-PAYLOAD" \
    "$endpoint/$bucket" >/dev/null
}

start() {
  DIR=$1
  [ -e "$DIR" ] && die "$DIR exists"
  available || die "ceph is not installed (ceph-mon ceph-osd radosgw ceph-common)"
  mkdir -p "$DIR"/{log,run,crash,mon,osd,rgw}
  chmod 700 "$DIR"
  DIR=$(cd "$DIR" && pwd)
  local shm fsid osd_uuid mon_port rgw_port tls_port access secret
  shm=$(mktemp -d /dev/shm/zud-rgw.XXXXXX)
  echo "$shm" >"$DIR/shm"
  fsid=$(cat /proc/sys/kernel/random/uuid)
  osd_uuid=$(cat /proc/sys/kernel/random/uuid)
  mon_port=$(free_port)
  rgw_port=$(free_port)
  tls_port=$(free_port)
  while [ "$rgw_port" = "$mon_port" ]; do rgw_port=$(free_port); done
  while [ "$tls_port" = "$mon_port" ] || [ "$tls_port" = "$rgw_port" ]; do tls_port=$(free_port); done
  CONF=$DIR/ceph.conf
  write_conf "$DIR" "$shm" "$fsid" "$mon_port" "$rgw_port" "$tls_port"
  make_certificate "$DIR"
  make_keyring "$DIR"

  monmaptool --create --fsid "$fsid" --addv a "[v2:127.0.0.1:$mon_port]" "$DIR/monmap" \
    >/dev/null
  ceph-mon --conf "$CONF" --mkfs -i a --monmap "$DIR/monmap" --keyring "$DIR/keyring" \
    >>"$DIR/log/mkfs.out" 2>&1
  spawn "$DIR" ceph-mon ceph-mon -f --conf "$CONF" -i a
  ceph_cli osd new "$osd_uuid" 0 >/dev/null
  ceph-osd --conf "$CONF" -i 0 --mkfs --osd-uuid "$osd_uuid" >>"$DIR/log/mkfs.out" 2>&1
  spawn "$DIR" ceph-osd ceph-osd -f --conf "$CONF" -i 0
  wait_osd_up

  access=$(random_text 20 'A-Z0-9')
  secret=$(random_text 40 'A-Za-z0-9')
  timeout 60 radosgw-admin --conf "$CONF" user create --uid=zudtest \
    --display-name="zudurivi tests" --access-key="$access" --secret="$secret" \
    >>"$DIR/log/user.out" 2>&1
  (
    umask 077
    cat >"$DIR/rgw.env" <<EOF
export ZUD_RGW_DIR='$DIR'
export ZUD_RGW_ENDPOINT='http://127.0.0.1:$rgw_port'
export ZUD_RGW_ACCESS_KEY='$access'
export ZUD_RGW_SECRET_KEY='$secret'
export ZUD_RGW_HTTPS_ENDPOINT='https://127.0.0.1:$tls_port'
export ZUD_RGW_CA_FILE='$DIR/tls.crt'
export ZUD_RGW_BUCKET='zudtest'
export ZUD_RGW_SCRIPT='$SELF'
EOF
  )
  start_rgw "$DIR"
  make_bucket "$ZUD_RGW_ENDPOINT" "$access" "$secret" zudtest
}

stop() {
  local dir=$1 shm
  [ -d "$dir" ] || return 0
  # The cluster is thrown away: no daemon needs an orderly shutdown (which
  # takes the gateway several seconds).
  stop_daemon "$dir" radosgw KILL 10
  stop_daemon "$dir" ceph-osd KILL 10
  stop_daemon "$dir" ceph-mon KILL 10
  if [ -f "$dir/shm" ]; then
    shm=$(cat "$dir/shm")
    case "$shm" in /dev/shm/zud-rgw.*) rm -rf "$shm" ;; esac
  fi
  rm -rf "$dir"
}

run() {
  [ $# -gt 0 ] || die "run needs a command"
  if ! available; then
    echo "rgw.sh: ceph is not installed (ceph-mon ceph-osd radosgw ceph-common): skipped" >&2
    exit 77
  fi
  local status=0
  RUN_BASE=$(mktemp -d /tmp/zud-rgw.XXXXXX)
  RUN_DIR=$RUN_BASE/cluster
  trap 'stop "$RUN_DIR"; rm -rf "$RUN_BASE"' EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local t0=$SECONDS
  start "$RUN_DIR"
  echo "rgw.sh: cluster up in $((SECONDS - t0)) s" >&2
  # shellcheck disable=SC1091
  . "$RUN_DIR/rgw.env"
  "$@" || status=$?
  exit $status
}

cmd=${1:-}
shift || true
case "$cmd" in
  run) run "$@" ;;
  start)
    # A failed start takes down what it started.
    trap 'stop "${DIR:-}" >/dev/null 2>&1' EXIT; [ -n "${ZUD_RGW_KEEP_FAILED:-}" ] && trap - EXIT
    start "${1:?start needs a directory}"
    trap - EXIT
    ;;
  stop) stop "${1:?stop needs a directory}" ;;
  kill-rgw) stop_daemon "${1:?}" radosgw KILL 10 ;;
  stop-rgw) stop_daemon "${1:?}" radosgw TERM 10 ;;
  start-rgw) start_rgw "${1:?}" ;;
  available) available ;;
  *) sed -n '2,22p' "$0" >&2; exit 2 ;;
esac
