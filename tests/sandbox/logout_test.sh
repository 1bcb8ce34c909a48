#!/usr/bin/env bash
# The core and the watcher outlive the session that ran up: up is run from a
# group that is then frozen and killed whole, as a user's service manager
# does at logout, and from a group delegated to the desktop user, who then
# tries to freeze, move and kill them. The tunnel and the split must carry
# on, and down must leave the cgroup tree as it was before up.
source "$(dirname "$0")/lib.sh"

# up is to be quiet: in a PID namespace of its own the watcher would say
# that exec events are lost to it.
SANDBOX_PIDS=host

USER_UID=1000

# top_groups: the groups directly below the cgroup root, the scenario's own
# scratch groups left out.
top_groups() {
  find "$CGROOT" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | { grep -v "^$SANDBOX_ID-" || true; } | sort
}

# up_from GROUP ARGS...: up run by a root process in that group (below the
# cgroup root); status and output as helper() leaves them.
up_from() {
  local group=$1
  shift
  helper_runs=$((helper_runs + 1))
  helper_out="$WORK/helper.$helper_runs.out"
  set +e
  (echo "$BASHPID" > "$CGROOT/$group/cgroup.procs" && exec "$HELPER" up "$@") > "$helper_out" 2>&1
  status=$?
  set -e
  out=$(tr -d '\0' < "$helper_out")
  echo "$helper_out" >> "$WORK/outputs"
}

# up_with_list GROUP: a full tunnel with a list, brought up from that group.
up_with_list() {
  make_list "$WORK/list.json" '{"apps":[{"name":"kvapp"}],"domains":["203.0.113.20"]}'
  up_from "$1" "$WORK/full.conf" "$CORE" "$WORK/list.json"
  expect_eq "$status/$out" "0/" "up from /$1 succeeds quietly"
  eventually "[[ \$(daemons | wc -l) == 3 ]]" || not_ok "core, watcher and gate: $(daemons | paste -sd' ')"
  expect_eq "$(daemon_groups)" "/korvelin-tunnel" "the core, the watcher and its gate run in the helper's own group"
  expect_eq "$(stat -c '%u %a' "$CGROOT/korvelin-tunnel" "$CGROOT/korvelin-tunnel/cgroup.procs" \
    "$CGROOT/korvelin-tunnel/cgroup.freeze" "$CGROOT/korvelin-tunnel/cgroup.kill" | paste -sd' ')" \
    "0 755 0 644 0 644 0 200" "only root can change that group"
  tunnel_works "after up"
}

# down_restores_the_tree WHAT: down, and the top of the cgroup tree is as before up.
down_restores_the_tree() {
  helper down
  sleep 0.3  # a SIGTERMed core or watcher may still be on its way out
  expect_eq "$(top_groups)" "$(cat "$WORK/groups.before")" "$1: down leaves the cgroup tree as before up"
  expect_eq "$(daemons)" "" "$1: no core, watcher or gate is left"
}

logout_freezes_and_kills_the_callers_group() {
  top_groups > "$WORK/groups.before"
  local session="$SANDBOX_ID-session" caller="$SANDBOX_ID-session/caller"
  mkdir -p "$CGROOT/$caller"
  up_with_list "$caller"
  local before
  before=$(daemons | sort | paste -sd' ')
  # A program of the session beside up, to see that the freeze and the kill
  # did reach the group.
  (echo "$BASHPID" > "$CGROOT/$caller/cgroup.procs" && exec sleep 600) &
  local sibling=$!
  eventually "[[ \$(cgroup_of $sibling) == /$caller ]]" || not_ok "the session's program is not in its group"
  echo 1 > "$CGROOT/$caller/cgroup.freeze"
  eventually "grep -qx 'frozen 1' '$CGROOT/$caller/cgroup.events'" || not_ok "the caller's group did not freeze"
  tunnel_works "the caller's group frozen"
  echo 1 > "$CGROOT/$session/cgroup.freeze"
  eventually "grep -qx 'frozen 1' '$CGROOT/$session/cgroup.events'" || not_ok "the session's group did not freeze"
  tunnel_works "the whole session frozen"
  echo 1 > "$CGROOT/$caller/cgroup.kill"
  echo 0 > "$CGROOT/$session/cgroup.freeze"
  eventually "! kill -0 $sibling 2> /dev/null" || not_ok "the kill did not reach the session's program"
  wait "$sibling" 2> /dev/null || true
  tunnel_works "the caller's group killed"
  expect_eq "$(daemons | sort | paste -sd' ')" "$before" "the same core, watcher and gate still run"
  helper split-reload
  expect_eq "$status" 0 "the watcher still answers a reload"
  down_restores_the_tree "after the logout"
  rmdir "$CGROOT/$caller" "$CGROOT/$session"
}

# A subtree delegated to the desktop user as a user's service manager gets
# it: the group and its control files are the user's, and the user makes
# the groups below it.
delegate_to_user() {
  local top="$CGROOT/$SANDBOX_ID-user"
  mkdir "$top"
  chown "$USER_UID:$USER_UID" "$top" "$top/cgroup.procs" "$top/cgroup.threads" "$top/cgroup.subtree_control"
  as_user "$USER_UID" mkdir "$top/session" "$top/other"
}

# as_user_writes WHAT VALUE FILE: the user's write of VALUE to FILE must fail.
user_write_fails() {
  if as_user "$USER_UID" sh -c "echo $2 > '$3'" 2> /dev/null; then
    not_ok "the user could $1"
  else
    ok "the user cannot $1"
  fi
}

a_delegated_user_cannot_reach_them() {
  top_groups > "$WORK/groups.before"
  delegate_to_user
  local top="$CGROOT/$SANDBOX_ID-user"
  up_with_list "$SANDBOX_ID-user/session"
  local core watcher
  core=$(sandbox_pgrep -f 'korvelin-core korvelin')
  watcher=$(watcher_pid)
  user_write_fails "freeze the daemons' group" 1 "$CGROOT/korvelin-tunnel/cgroup.freeze"
  user_write_fails "kill the daemons' group" 1 "$CGROOT/korvelin-tunnel/cgroup.kill"
  user_write_fails "move the core into a group of its own" "$core" "$top/other/cgroup.procs"
  user_write_fails "move the watcher into a group of its own" "$watcher" "$top/other/cgroup.procs"
  user_write_fails "move the core into the group up ran in" "$core" "$top/session/cgroup.procs"
  if as_user "$USER_UID" kill -KILL "$core" "$watcher" 2> /dev/null; then
    not_ok "the user could kill the core or the watcher"
  else
    ok "the user cannot kill the core or the watcher"
  fi
  # What the user may do: freeze and kill all of its own subtree.
  if as_user "$USER_UID" sh -c "echo 1 > '$top/session/cgroup.freeze' && echo 1 > '$top/session/cgroup.kill'"; then
    ok "the user freezes and kills the group up ran in"
  else
    not_ok "the user cannot even freeze its own group"
  fi
  expect_eq "$(daemon_groups)" "/korvelin-tunnel" "the daemons are still in the helper's group"
  tunnel_works "after the user's attempts"
  down_restores_the_tree "after the delegated user"
  rmdir "$top/session" "$top/other" "$top"
}

sandbox_main logout_freezes_and_kills_the_callers_group a_delegated_user_cannot_reach_them
