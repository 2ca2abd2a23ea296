# SPDX-License-Identifier: MIT
# Sourced by the tests that run in a clean Debian 12 booted with systemd
# (scripts/service-test.sh, scripts/setup-test.sh): the clean root, made once
# by debootstrap from the machine's own apt source and kept under $CACHE
# (default /var/cache/chatroom-service-test) for later runs; a copy of it
# booted with systemd-nspawn; commands run inside it; its end. Needs root.
#
# Set `tool` (the name the lines start with) before sourcing. The functions
# set `nspawn_pid` and `pid1` (the container's PID 1, as this machine sees it).

fail() {
  echo "$tool: FAIL: $*" >&2
  exit 1
}
step() { echo "$tool: $*"; }

readonly container_suite=bookworm
# Tools the checks run inside the container, on top of what they install.
readonly container_base_packages=systemd,systemd-sysv,dbus,python3,iproute2,procps,avahi-utils
# Booting a minimal Debian takes a few seconds; a loaded machine, many more.
readonly container_boot_wait_seconds=180
# A container powers off within a few seconds; past this it is killed.
readonly container_stop_wait_seconds=30
container_cache=${CACHE:-/var/cache/chatroom-service-test}
nspawn_pid=
pid1=
container_name=

# The clean root's path, after making it if it is not there yet. A root that
# debootstrap did not finish is never taken: it is built beside and renamed
# when complete. Its apt sources are the machine's own for the suite.
container_base() {
  # The machine's own apt source for the suite, e.g. http://deb.debian.org/debian/.
  local mirror sources base=$container_cache/$container_suite
  # shellcheck disable=SC2016 # apt-get fills in $(REPO_URI) and the others
  mirror=$(apt-get indextargets --format '$(REPO_URI)' "Release: $container_suite" \
    'Identifier: Packages' | head -n 1)
  [ -n "$mirror" ] || fail "no apt source for $container_suite in the machine's apt sources"
  # Every source of the suite and its updates, as the machine has them.
  # shellcheck disable=SC2016
  sources=$(apt-get indextargets --format 'deb $(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Identifier: Packages' | grep -E " $container_suite(-[a-z]+)? " | sort -u)
  if [ ! -x "$base/lib/systemd/systemd" ]; then
    step "debootstrap $container_suite from $mirror into $base (once per machine)" >&2
    mkdir -p "$container_cache"
    rm -rf "$base.new"
    debootstrap --variant=minbase --include="$container_base_packages" "$container_suite" \
      "$base.new" "$mirror" >"$container_cache/debootstrap.log" 2>&1 ||
      fail "debootstrap failed (see $container_cache/debootstrap.log)"
    mv "$base.new" "$base"
  fi
  printf '%s\n' "$sources" >"$base/etc/apt/sources.list"
  echo "$base"
}

# ROOT NAME LOG [NSPAWN-OPTION...]: boots ROOT as the machine NAME, its console
# into LOG, and waits until its systemd is running. systemd-nspawn wants a
# cgroup of its own in each hierarchy when systemd is not the machine's PID 1:
# a subshell moves itself there, then becomes it.
container_boot() {
  local root=$1 log=$3
  container_name=$2
  shift 3
  for hierarchy in systemd unified; do
    mkdir "/sys/fs/cgroup/$hierarchy/$container_name" ||
      fail "cannot make the cgroup /sys/fs/cgroup/$hierarchy/$container_name"
  done
  (
    echo "$BASHPID" >"/sys/fs/cgroup/systemd/$container_name/cgroup.procs"
    echo "$BASHPID" >"/sys/fs/cgroup/unified/$container_name/cgroup.procs"
    exec systemd-nspawn --register=no --keep-unit -M "$container_name" "$@" \
      --console=passive -b -D "$root"
  ) >"$log" 2>&1 </dev/null &
  nspawn_pid=$!

  # The container's PID 1: the process of our cgroups that is 1 in its own
  # PID namespace.
  for _ in $(seq "$container_boot_wait_seconds"); do
    kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended before the container booted"
    while read -r pid; do
      if grep -Eq '^NSpid:[[:space:]]+[0-9]+[[:space:]]+1$' "/proc/$pid/status" 2>/dev/null; then
        pid1=$pid
      fi
    done < <(find "/sys/fs/cgroup/unified/$container_name" -name cgroup.procs -exec cat {} + 2>/dev/null)
    [ -z "$pid1" ] || break
    sleep 1
  done
  [ -n "$pid1" ] || fail "no PID 1 of the container appeared in $container_boot_wait_seconds s"

  local state=
  for _ in $(seq "$container_boot_wait_seconds"); do
    state=$(in_ct systemctl is-system-running 2>/dev/null || true)
    case $state in
      running) break ;;
      degraded)
        in_ct systemctl --failed --no-pager >&2 || true
        fail "the container booted degraded (failed units above)"
        ;;
    esac
    kill -0 "$nspawn_pid" 2>/dev/null || fail "systemd-nspawn ended while the container booted"
    sleep 1
  done
  [ "$state" = running ] ||
    fail "the container's systemd did not reach running in $container_boot_wait_seconds s (last: ${state:-no answer})"
}

# Every command inside runs in its namespaces, its root, a clean environment.
in_ct() {
  nsenter -t "$pid1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}

# Powers the container off (killing systemd-nspawn when it does not) and
# removes its cgroups. For an EXIT trap: it never fails.
container_stop() {
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    nsenter -t "$pid1" -a systemctl poweroff >/dev/null 2>&1 || true
  fi
  if [ -n "$nspawn_pid" ]; then
    for _ in $(seq "$container_stop_wait_seconds"); do
      kill -0 "$nspawn_pid" 2>/dev/null || break
      sleep 1
    done
    if kill -0 "$nspawn_pid" 2>/dev/null; then
      echo "$tool: the container did not power off; killing systemd-nspawn" >&2
      kill -KILL "$nspawn_pid" || true
      wait "$nspawn_pid" 2>/dev/null || true
    fi
  fi
  if [ -n "$container_name" ]; then
    for hierarchy in systemd unified; do
      [ ! -d "/sys/fs/cgroup/$hierarchy/$container_name" ] ||
        find "/sys/fs/cgroup/$hierarchy/$container_name" -depth -type d -exec rmdir {} + 2>/dev/null ||
        true
    done
  fi
}

# For a test's EXIT trap: stops the container, shows the last lines of its
# console ($work/nspawn.log) when the test failed, removes $work and tells how
# long the test took since $started.
container_cleanup() {
  local status=$?
  set +e
  container_stop
  [ "$status" -eq 0 ] || [ ! -s "$work/nspawn.log" ] || {
    echo "$tool: the container's console (last lines):" >&2
    tail -n 30 "$work/nspawn.log" >&2
  }
  rm -rf "$work"
  echo "$tool: $(($(date +%s) - started)) s"
}
