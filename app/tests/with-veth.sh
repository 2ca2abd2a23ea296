#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs a command in a network namespace of its own, joined by a veth pair to
# a second one, the far side, so that a test can make a peer's machine
# vanish: the far end of the link goes down, and nothing sent there is ever
# answered. A mount namespace of its own keeps the far side's name private.
# Everything ends with the namespaces.
#
#   with-veth.sh COMMAND [ARGS...]
#
# The command sees CHAT_VETH_NEAR and CHAT_VETH_FAR (the two ends' IPv4
# addresses), CHAT_VETH_FAR_NETNS (the far side's namespace, to open for
# setns) and CHAT_VETH_FAR_LINK (the far end's name there). Needs root.
# Exits non-zero, saying what failed, when anything cannot be set up.
set -euo pipefail

NS_NAME=with-veth
NS_INSIDE=CHAT_VETH_INSIDE
NS_WHY="network namespaces"
NS_TOOLS=(unshare ip mount)
# shellcheck source=../../testsupport/namespaces.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../testsupport/namespaces.sh" "$0" "$@"

# Inside the new namespaces from here on.
readonly near=192.0.2.1  # TEST-NET-1: never routed
readonly far=192.0.2.2
readonly far_netns=far

mkdir -p /run/netns
mount -t tmpfs chat-veth /run/netns || fail "cannot mount a tmpfs over /run/netns"
ip link set lo up || fail "cannot bring lo up"
ip netns add "$far_netns" || fail "cannot create the far side's network namespace"
ip link add v0 type veth peer name v1 netns "$far_netns" || fail "cannot create the veth pair v0/v1"
ip addr add "$near/24" dev v0 || fail "cannot give v0 $near"
ip link set v0 up || fail "cannot bring v0 up"
ip -n "$far_netns" link set lo up || fail "cannot bring the far side's lo up"
ip -n "$far_netns" addr add "$far/24" dev v1 || fail "cannot give v1 $far"
ip -n "$far_netns" link set v1 up || fail "cannot bring v1 up"

export CHAT_VETH_NEAR="$near" CHAT_VETH_FAR="$far" CHAT_VETH_FAR_NETNS="/run/netns/$far_netns" \
  CHAT_VETH_FAR_LINK=v1
status=0
"$@" || status=$?
exit "$status"
