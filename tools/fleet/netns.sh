#!/usr/bin/env bash
# Brings up and tears down the two network namespaces of a simulated fleet:
#
#   tqscan-<id>   the scanner side: the program or test under test runs here
#   tqfleet-<id>  the fleet side: the unit simulator runs here
#
# joined by one veth pair (tqs<id> on the scanner side, tqf<id> on the fleet side).
# Both namespaces are new and empty: loopback up, no default route, no other link,
# so nothing sent in them can leave this host. The fleet's unit addresses are added
# by the simulator itself (tools/fleet/fleet.py --dev tqf<id>).
#
# <id> is "<owner pid>-<random hex>", unique per run; `gc` removes the namespaces
# of owners that are gone. Works from the host's namespace and from inside an
# `unshare --net` namespace (the test suite's) alike; needs root (CAP_SYS_ADMIN).
#
# Usage:
#   netns.sh up [--owner PID] [--scanner-addr CIDR]...   prints KEY=VALUE lines:
#       TQ_NETNS_ID, TQ_NETNS_SCANNER, TQ_NETNS_FLEET, TQ_VETH_SCANNER, TQ_VETH_FLEET
#   netns.sh down ID        kills what runs in the two namespaces and deletes them
#   netns.sh scanner ID CMD...   runs CMD on the scanner side
#   netns.sh fleet ID CMD...     runs CMD on the fleet side
#   netns.sh gc             deletes namespaces whose owner process has ended
set -euo pipefail

die() { echo "netns.sh: $*" >&2; exit 2; }

valid_id() { [[ $1 =~ ^[0-9]{1,7}-[0-9a-f]{4}$ ]]; }

ns_exists() { [ -e "/run/netns/$1" ]; }

kill_ns_processes() {
  local ns=$1 pids
  ns_exists "$ns" || return 0
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  [ -n "$pids" ] || return 0
  # shellcheck disable=SC2086
  kill -TERM $pids 2>/dev/null || true
  for _ in $(seq 1 30); do
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    [ -n "$pids" ] || return 0
    sleep 0.1
  done
  # shellcheck disable=SC2086
  kill -KILL $pids 2>/dev/null || true
}

teardown() {
  local id=$1
  valid_id "$id" || die "bad id '$id'"
  kill_ns_processes "tqscan-$id"
  kill_ns_processes "tqfleet-$id"
  ip netns del "tqscan-$id" 2>/dev/null || true
  ip netns del "tqfleet-$id" 2>/dev/null || true
}

cmd=${1:-}
[ -n "$cmd" ] || die "usage: netns.sh up|down|scanner|fleet|gc ..."
shift

case "$cmd" in
  up)
    owner=$PPID
    addrs=()
    while [ $# -gt 0 ]; do
      case "$1" in
        --owner) owner=${2:?}; shift 2 ;;
        --scanner-addr) addrs+=("${2:?}"); shift 2 ;;
        *) die "unknown option $1" ;;
      esac
    done
    [[ $owner =~ ^[0-9]{1,7}$ ]] || die "bad owner pid '$owner'"
    [ "$(id -u)" = 0 ] || die "needs root"
    # A fresh id: never one of this owner's pairs that already exist.
    for _ in $(seq 1 20); do
      id="$owner-$(od -An -N2 -tx1 /dev/urandom | tr -d ' \n')"
      ns_exists "tqscan-$id" || ns_exists "tqfleet-$id" || break
    done
    scan="tqscan-$id"; fleet="tqfleet-$id"; vs="tqs$id"; vf="tqf$id"
    ! ns_exists "$scan" && ! ns_exists "$fleet" || die "no free namespace name"
    trap 'teardown "$id"' ERR
    ip netns add "$scan"
    ip netns add "$fleet"
    ip -n "$scan" link set lo up
    ip -n "$fleet" link set lo up
    ip -n "$scan" link add "$vs" type veth peer name "$vf" netns "$fleet"
    for a in "${addrs[@]}"; do
      ip -n "$scan" addr add "$a" dev "$vs"
    done
    # No duplicate-address wait for IPv6 link-local addresses, no router solicitations.
    nsenter --net="/run/netns/$scan" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 2>/dev/null || true
    nsenter --net="/run/netns/$fleet" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 2>/dev/null || true
    # Removing a unit's address must not take the other addresses of its subnet along.
    nsenter --net="/run/netns/$fleet" sysctl -qw net.ipv4.conf.all.promote_secondaries=1 \
      net.ipv4.conf.default.promote_secondaries=1 "net.ipv4.conf.$vf.promote_secondaries=1"
    ip -n "$scan" link set "$vs" up
    ip -n "$fleet" link set "$vf" up
    # Fixed neighbour entries instead of ARP on the pair: every other address of the scanner
    # side's subnets (up to a /20) goes to the fleet side's MAC, and the scanner addresses
    # back. The kernel's neighbour table is shared by every namespace of the host; fixed
    # entries are exempt from its limits, so scans running in parallel elsewhere can never
    # crowd out the entries of this pair (an address without a unit simply gets no answer).
    if [ ${#addrs[@]} -gt 0 ]; then
      mac_s=$(ip -n "$scan" -br link show "$vs" | awk '{print $3}')
      mac_f=$(ip -n "$fleet" -br link show "$vf" | awk '{print $3}')
      /usr/bin/python3 - "$vs" "$mac_f" "${addrs[@]}" <<'PY' | ip -n "$scan" -force -batch -
import ipaddress, sys
dev, mac, cidrs = sys.argv[1], sys.argv[2], sys.argv[3:]
own = {ipaddress.ip_interface(c).ip for c in cidrs}
done = set()
for c in cidrs:
    net = ipaddress.ip_interface(c).network
    if net.version != 4 or net.prefixlen < 20:
        continue
    for host in net.hosts():
        if host not in own and host not in done:
            done.add(host)
            print("neigh replace %s lladdr %s dev %s nud permanent" % (host, mac, dev))
PY
      for a in "${addrs[@]}"; do
        ip -n "$fleet" neigh replace "${a%/*}" lladdr "$mac_s" dev "$vf" nud permanent
      done
    fi
    trap - ERR
    # The guarantee: no default route on either side.
    if ip -n "$scan" route show default | grep -q . || ip -n "$fleet" route show default | grep -q .; then
      teardown "$id"; die "unexpected default route"
    fi
    echo "TQ_NETNS_ID=$id"
    echo "TQ_NETNS_SCANNER=$scan"
    echo "TQ_NETNS_FLEET=$fleet"
    echo "TQ_VETH_SCANNER=$vs"
    echo "TQ_VETH_FLEET=$vf"
    ;;
  down)
    teardown "${1:?id}"
    ;;
  scanner|fleet)
    id=${1:?id}; shift
    valid_id "$id" || die "bad id '$id'"
    [ $# -gt 0 ] || die "no command"
    if [ "$cmd" = scanner ]; then ns="tqscan-$id"; else ns="tqfleet-$id"; fi
    ns_exists "$ns" || die "no namespace $ns"
    # nsenter execs the command itself (ip netns exec would fork and wait): signals sent
    # to the returned process reach the command.
    exec nsenter --net="/run/netns/$ns" -- "$@"
    ;;
  gc)
    shopt -s nullglob
    for path in /run/netns/tqscan-* /run/netns/tqfleet-*; do
      ns=${path##*/}
      if [[ $ns =~ ^tq(scan|fleet)-(([0-9]+)-[0-9a-f]{4})$ ]]; then
        pid=${BASH_REMATCH[3]}
        if ! kill -0 "$pid" 2>/dev/null; then
          kill_ns_processes "$ns"
          ip netns del "$ns" 2>/dev/null || true
        fi
      fi
    done
    ;;
  *)
    die "unknown command $cmd"
    ;;
esac
