#!/usr/bin/env bash
# /etc/resolv.conf is never left cut short. Where its file system allows, up
# and down replace it whole (owner, mode and a symbolic link kept), so a
# helper killed at any system call of the rewrite or the restore leaves the
# old content or the new one. Where it is a mount point of its own it is
# written in place. Either way the next down brings the host's own file back
# byte for byte and leaves no temporary behind.
source "$(dirname "$0")/lib.sh"
SANDBOX_LOCK=shared  # no split: it runs beside others of its kind

TUNNEL_DNS=$'nameserver 203.0.113.53\nnameserver 203.0.113.54\n'
# The files a rewrite or a restore works on; a system call on any other file
# changes nothing of what this scenario looks at.
KEPT=/var/lib/korvelin-helper
RESOLV_FILES=(/etc/resolv.conf /etc/.resolv.conf.korvelin-new
  /run/korvelin-resolv.conf /run/korvelin-resolv.conf.new
  /run/korvelin-resolv.conf.tunnel /run/korvelin-resolv.conf.tunnel.new
  $KEPT $KEPT/resolv.conf $KEPT/resolv.conf.new $KEPT/resolv.conf.tunnel $KEPT/resolv.conf.tunnel.new)
TEMPORARIES=(/run/korvelin-resolv.conf.new /run/korvelin-resolv.conf.tunnel.new
  $KEPT/resolv.conf.new $KEPT/resolv.conf.tunnel.new /etc/.resolv.conf.korvelin-new)

sandbox_prepare() {
  printf 'search example.org\nnameserver 192.0.2.53\noptions edns0 timeout:1\n' > "$WORK/resolv.conf.host"
  printf '%s' "$TUNNEL_DNS" > "$WORK/resolv.conf.tunnel"
}

# The scripted core: no peer needed, and a bring-up takes a fraction of the time.
up_fast() { KORVELIN_FAKE_CORE=accept helper up "$WORK/full.conf" "$FAKE_CORE"; }

# traced_points START ACTION...: runs the helper under strace, seeing only
# system calls on RESOLV_FILES (always the same ones, in the same order,
# however the rest of the run goes), and prints each one from the last that
# matches START on as "name:n": its name and how many calls of that name
# had been seen by then.
traced_points() {
  local start=$1
  shift
  local -a paths=()
  local f
  for f in "${RESOLV_FILES[@]}"; do paths+=(-P "$f"); done
  KORVELIN_FAKE_CORE=accept strace -qq -o "$WORK/trace" "${paths[@]}" "$HELPER" "$@" \
    > "$WORK/traced.out" 2>&1 || true
  awk -v start="$start" '
    /^[a-z_0-9]+\(/ {
      name = substr($0, 1, index($0, "(") - 1)
      seen[name]++
      point[NR] = name ":" seen[name]
      if ($0 ~ start) from = NR
    }
    END { for (i = from; i <= NR; i++) if (i in point) print point[i] }' "$WORK/trace"
}

# killed_at POINT ACTION...: runs the helper and kills it with SIGKILL on
# entering the system call POINT ("name:n", counted as traced_points does).
killed_at() {
  local point=$1
  shift
  local -a paths=()
  local f
  for f in "${RESOLV_FILES[@]}"; do paths+=(-P "$f"); done
  KORVELIN_FAKE_CORE=accept strace -qq -o "$WORK/kill.trace" "${paths[@]}" \
    -e inject="${point%:*}:signal=KILL:when=${point#*:}" "$HELPER" "$@" > "$WORK/killed.out" 2>&1 || true
  grep -q 'killed by SIGKILL' "$WORK/kill.trace"
}

# whole_or_new: resolv.conf holds the host's content or the tunnel's, not a piece of either.
host_or_tunnel() {
  cmp -s /etc/resolv.conf "$WORK/resolv.conf.host" || cmp -s /etc/resolv.conf "$WORK/resolv.conf.tunnel"
}

# kill_everywhere WHAT STRICT: kills the rewrite (WHAT=up) or the restore
# (WHAT=down) at each of its system calls; after each kill a down must bring
# the host back as it was. With STRICT=1 the kill itself must also leave
# resolv.conf whole (old or new content, its mode and owner).
kill_everywhere() {
  local what=$1 strict=$2 points point start='openat\(AT_FDCWD, "/etc/resolv.conf", O_RDONLY'
  [[ $what == down ]] && start='unlink\("/run/korvelin-resolv.conf.new"'
  snapshot > "$WORK/before"
  [[ $what == down ]] && up_fast
  points=$(traced_points "$start" "$what" "$WORK/full.conf" "$FAKE_CORE")
  helper down
  local count killed=0 whole=0 clean=0
  count=$(wc -l <<< "$points")
  expect_eq "$((count >= 10))" 1 "the $what of resolv.conf makes $count system calls on its files"
  for point in $points; do
    [[ $what == down ]] && up_fast
    killed_at "$point" "$what" "$WORK/full.conf" "$FAKE_CORE" && killed=$((killed + 1))
    if host_or_tunnel && [[ $(stat -c '%a %u:%g' /etc/resolv.conf) == "$(cat "$WORK/resolv.conf.attrs")" ]]; then
      whole=$((whole + 1))
    elif [[ $strict == 1 ]]; then
      not_ok "$what killed at $point: resolv.conf is $(stat -c '%a %u:%g %s bytes' /etc/resolv.conf)"
    fi
    helper down
    snapshot > "$WORK/after"
    if diff -u "$WORK/before" "$WORK/after" > "$WORK/diff"; then
      clean=$((clean + 1))
    else
      not_ok "$what killed at $point: the host differs after the next down"
      cat "$WORK/diff"
    fi
  done
  expect_eq "$killed" "$count" "the helper was killed at every one of the $count points"
  [[ $strict == 1 ]] && expect_eq "$whole" "$count" "each kill left resolv.conf whole, old or new"
  expect_eq "$clean" "$count" "after each kill the next down restored the host's file and left no temporary"
}

# The sandbox's first form: a scratch file bind-mounted over /etc/resolv.conf,
# which no rename can replace.
bind_mounted_file_is_written_in_place() {
  local inode
  inode=$(stat -c %i /etc/resolv.conf)
  up_fast
  expect_eq "$(cat /etc/resolv.conf)" "${TUNNEL_DNS%$'\n'}" "up rewrites the bind-mounted file"
  expect_eq "$(stat -c %i /etc/resolv.conf)" "$inode" "in place"
  helper down
  cmp -s /etc/resolv.conf "$WORK/resolv.conf.host" && ok "down restores it byte for byte" || not_ok "not restored"
  expect_eq "$(ls -A "$WORK/etc.upper")" "" "no temporary is left in /etc"
}

# A restore written in place and cut short keeps its backup, so the next
# down writes it again. (A cut rewrite is restored the same way.)
bind_mounted_file_after_kills() {
  stat -c '%a %u:%g' /etc/resolv.conf > "$WORK/resolv.conf.attrs"
  kill_everywhere down 0
}

replaced_whole() {
  resolv_conf_replaceable
  chmod 640 /etc/resolv.conf
  chown 0:4 /etc/resolv.conf
  stat -c '%a %u:%g' /etc/resolv.conf > "$WORK/resolv.conf.attrs"
  snapshot > "$WORK/before"
  local inode
  inode=$(stat -c %i /etc/resolv.conf)
  up_fast
  cmp -s /etc/resolv.conf "$WORK/resolv.conf.tunnel" && ok "up writes the tunnel's servers" || not_ok "not rewritten"
  [[ $(stat -c %i /etc/resolv.conf) != "$inode" ]] && ok "as a new file put in place" || not_ok "written in place"
  expect_eq "$(stat -c '%a %u:%g' /etc/resolv.conf)" "640 0:4" "with the host file's mode and owner"
  cmp -s /run/korvelin-resolv.conf "$WORK/resolv.conf.host" && ok "the backup is the host's file" || not_ok "backup"
  inode=$(stat -c %i /etc/resolv.conf)
  helper down
  [[ $(stat -c %i /etc/resolv.conf) != "$inode" ]] && ok "down puts a new file in place too" || not_ok "restored in place"
  snapshot > "$WORK/after"
  if diff -u "$WORK/before" "$WORK/after"; then
    ok "down restores the host's file byte for byte, mode and owner, no temporary left"
  else
    not_ok "host differs after down"
  fi
}

link_stays_a_link() {
  mkdir -p "$WORK/linked"
  cp "$WORK/resolv.conf.host" "$WORK/linked/resolv.conf"
  ln -sfn "$WORK/linked/resolv.conf" /etc/resolv.conf
  up_fast
  expect_eq "$(readlink /etc/resolv.conf)" "$WORK/linked/resolv.conf" "up leaves the link as it was"
  cmp -s "$WORK/linked/resolv.conf" "$WORK/resolv.conf.tunnel" && ok "and replaces the file it names" || not_ok "target"
  helper down
  expect_eq "$(readlink /etc/resolv.conf)" "$WORK/linked/resolv.conf" "so does down"
  cmp -s "$WORK/linked/resolv.conf" "$WORK/resolv.conf.host" && ok "which restores the named file" || not_ok "target not restored"
  expect_eq "$(ls -A "$WORK/linked")" "resolv.conf" "no temporary beside it"
  cp "$WORK/resolv.conf.host" /etc/resolv.conf.plain
  rm /etc/resolv.conf
  mv /etc/resolv.conf.plain /etc/resolv.conf
  chmod 640 /etc/resolv.conf
  chown 0:4 /etc/resolv.conf
}

replaced_file_after_kills() {
  kill_everywhere up 1
  kill_everywhere down 1
}

# A crash between writing the backup's temporary and renaming it.
temporaries_of_a_crash_go() {
  mkdir -p "$KEPT"
  local f
  for f in "${TEMPORARIES[@]}"; do printf 'half' > "$f"; done
  helper down
  expect_eq "$(ls "${TEMPORARIES[@]}" 2>/dev/null || true)" "" \
    "down removes the temporaries that a killed helper left"
  expect_eq "$(ls -d "$KEPT" 2>/dev/null || true)" "" "and the folder of the kept copy"
}

sandbox_main bind_mounted_file_is_written_in_place bind_mounted_file_after_kills temporaries_of_a_crash_go \
  replaced_whole link_stays_a_link replaced_file_after_kills temporaries_of_a_crash_go
