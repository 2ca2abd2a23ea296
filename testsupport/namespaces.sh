# SPDX-License-Identifier: MIT
# Sourced by the scripts that run a command in namespaces of their own
# (app/tests/with-veth.sh, platform/tests/with-avahi.sh): their failure
# message, the checks before the namespaces are made, and the re-run of the
# script inside new network and mount namespaces.
#
#   NS_NAME=with-veth NS_INSIDE=CHAT_VETH_INSIDE NS_WHY="network namespaces"
#   NS_TOOLS=(unshare ip mount)
#   source testsupport/namespaces.sh "$0" "$@"
#
# Outside the namespaces this never returns: it checks for root, the tools
# and a command, then runs the script again under unshare with NS_INSIDE set
# to 1. Inside, it returns, and the script goes on to set its namespaces up.

fail() {
  echo "$NS_NAME: $*" >&2
  exit 1
}

if [ "${!NS_INSIDE:-}" != 1 ]; then
  ns_script=$1
  shift
  [ $# -gt 0 ] || fail "usage: $NS_NAME.sh COMMAND [ARGS...]"
  [ "$(id -u)" -eq 0 ] || fail "needs root ($NS_WHY); run as root"
  for tool in "${NS_TOOLS[@]}"; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (bash scripts/setup-debian.sh)"
  done
  export "$NS_INSIDE=1"
  exec unshare --net --mount --propagation private "$ns_script" "$@" \
    || fail "unshare --net --mount failed"
fi
