#!/usr/bin/env bash
# The Debian package as CPack builds it from the build under test: its files
# and fields, lintian, and an install, a run and a purge in a throwaway root;
# then, in a sandbox, an upgrade that keeps a tunnel up and a removal that
# takes it down (package_tunnel.sh).
# The throwaway root is the machine's own root seen through overlays in a
# private mount namespace: dpkg writes to /usr, /etc and /var land in scratch
# directories, and the machine's own files and package database stay as they
# are. Only the tunnel part needs a network namespace.
source "$(dirname "$0")/lib.sh"

# The files of the package, with mode and owner; directories are checked apart.
WANT_FILES='-rw-r--r-- root/root ./lib/systemd/system/korvelin-restore-dns.service
-rwxr-xr-x root/root ./usr/sbin/korvelin-helper
-rw-r--r-- root/root ./usr/share/doc/korvelin-helper/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/korvelin-helper/copyright
-rw-r--r-- root/root ./usr/share/man/man8/korvelin-helper.8.gz
-rw-r--r-- root/root ./usr/share/polkit-1/actions/example.korvelin.helper.policy'

# The polkit action under which pkexec runs the helper.
ACTION=example.korvelin.helper
POLICY=/usr/share/polkit-1/actions/$ACTION.policy

OVERLAID=(/usr /etc /var)

pack() {
  if ! cpack -G DEB -B "$WORK/pkg" --config "$TOOLS/CPackConfig.cmake" > "$WORK/cpack.log" 2>&1; then
    cat "$WORK/cpack.log"
    not_ok "cpack builds the package"
    return 1
  fi
  DEB=$(echo "$WORK"/pkg/korvelin-helper_*.deb)
  ok "cpack builds $(basename "$DEB")"
}

contents() {
  local listing
  listing=$(dpkg-deb -c "$DEB" | awk '{print $1, $2, $6}')
  expect_eq "$(grep -v '^d' <<< "$listing" | sort -k3)" "$WANT_FILES" "the package holds exactly the helper, its boot step, its polkit action, its man page and its docs"
  expect_eq "$(grep '^d' <<< "$listing" | awk '{print $1, $2}' | sort -u)" "drwxr-xr-x root/root" \
    "every directory is 0755 and root's"
  expect_eq "$(dpkg-deb --ctrl-tarfile "$DEB" | tar -tf - | grep -E '^\./(pre|post)' | sort | paste -sd' ')" \
    "./postinst ./postrm ./prerm" "the maintainer scripts: the boot step's, and the prerm that takes a tunnel down"
  local page
  page=$(dpkg-deb --fsys-tarfile "$DEB" | tar -xOf - ./usr/share/man/man8/korvelin-helper.8.gz | gzip -dc | sed -n 1,2p)
  expect_eq "$(cut -d' ' -f1-3 <<< "$page")" $'.\\" -*- coding:\n.TH KORVELIN-HELPER 8' \
    "the man page is compressed in section 8 and declares its encoding first"
  local depends
  depends=$(dpkg-deb -f "$DEB" Depends)
  local need
  for need in iproute2 nftables libnftables1 procps libc6; do
    expect_contains "$depends" "$need" "Depends names $need"
  done
  expect_eq "$(dpkg-deb -f "$DEB" Suggests)" "systemd-resolved" "systemd-resolved is only suggested"
  expect_eq "$(dpkg-deb -f "$DEB" Recommends)" "pkexec" "pkexec, which desktop clients call the helper through, is recommended"
  expect_eq "$(dpkg-deb -f "$DEB" Section)/$(dpkg-deb -f "$DEB" Priority)" "net/optional" "section and priority"
}

# later_package: $DEB_NEXT, the same package with a later version, as an upgrade brings.
later_package() {
  dpkg-deb -R "$DEB" "$WORK/next"
  sed -i 's/^Version: .*/&+1/' "$WORK/next/DEBIAN/control"
  DEB_NEXT=$WORK/pkg/next.deb
  dpkg-deb -b "$WORK/next" "$DEB_NEXT" > /dev/null
}

policy_file() {
  dpkg-deb --fsys-tarfile "$DEB" | tar -xOf - ".$POLICY" > "$WORK/policy"
  local report
  if report=$(xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$WORK/policy" 2>&1); then
    ok "the polkit action is valid XML by polkit's DTD"
  else
    not_ok "the polkit action is not valid: $report"
  fi
  expect_eq "$(xmllint --xpath "string(//action[@id='$ACTION']/annotate[@key='org.freedesktop.policykit.exec.path'])" "$WORK/policy")" \
    /usr/sbin/korvelin-helper "pkexec finds the action by the packaged helper's path"
}

lint() {
  local report status=0
  report=$(lintian --fail-on error "$DEB" 2>&1) || status=$?
  # Every tag, for the log; only errors fail.
  grep -v 'running with root privileges' <<< "$report" | sed 's/^/  lintian: /' || true
  expect_eq "$status" 0 "lintian reports no error"
}

# --- inside the throwaway root ---------------------------------------------------

# overlay DIR: from here on, writes below DIR go to a scratch upper directory;
# $WORK/lower/DIR still shows the machine's own DIR.
overlay() {
  local dir=$1
  mkdir -p "$WORK/lower$dir" "$WORK/upper$dir" "$WORK/work$dir"
  mount --bind "$dir" "$WORK/lower$dir"
  mount -t overlay overlay \
    -o "lowerdir=$WORK/lower$dir,upperdir=$WORK/upper$dir,workdir=$WORK/work$dir" "$dir"
}

# leftovers DIR: what the overlay over DIR holds that the machine's DIR does
# not: files, whiteouts, directories of its own. Directories of the machine
# that dpkg touched are copied up empty and do not count.
leftovers() {
  local dir=$1 path
  (cd "$WORK/upper$dir" && find . -mindepth 1) | while read -r path; do
    [[ -d "$WORK/upper$dir/$path" && ! -L "$WORK/upper$dir/$path" && -d "$WORK/lower$dir/$path" ]] ||
      echo "$dir/${path#./}"
  done
}

install_runs() {
  local dir
  for dir in "${OVERLAID[@]}"; do overlay "$dir"; done
  if dpkg -i "$DEB" > "$WORK/dpkg-install.log" 2>&1; then ok "dpkg installs the package"; else
    cat "$WORK/dpkg-install.log"
    not_ok "dpkg installs the package"
    return
  fi
  expect_eq "$(dpkg-query -W -f '${Status}' korvelin-helper)" "install ok installed" "dpkg lists it as installed"
  # The interface is looked for in a fresh network namespace, first without
  # and then with a link of that name.
  local out status=0
  out=$(unshare --net /usr/sbin/korvelin-helper state 2>&1) || status=$?
  expect_eq "$status/$out" "1/" "the installed helper's state is 1 and silent without the interface"
  status=0
  out=$(unshare --net sh -c 'ip link add korvelin type veth peer name peer && exec /usr/sbin/korvelin-helper state' 2>&1) ||
    status=$?
  expect_eq "$status/$out" "0/" "the installed helper's state is 0 and silent with it"
  status=0
  out=$(/usr/sbin/korvelin-helper 2>&1) || status=$?
  expect_eq "$status/$out" "1/KORVELIN: нужно действие up/down" "the installed helper answers in its own words"
  expect_eq "$(man -w korvelin-helper 2>&1)" /usr/share/man/man8/korvelin-helper.8.gz "man finds the installed page"
  # man-db reads a page without a coding line as ISO-8859-1 where it cannot
  # tell, and every Russian message would come out as other letters.
  expect_contains "$(LANG=C.UTF-8 MANWIDTH=100 man -P cat korvelin-helper 2>&1)" \
    "профиль неполный" "man shows the installed page's Russian messages"
  local version
  version=$(dpkg-query -W -f '${Version}' korvelin-helper)
  status=0
  out=$(setpriv --reuid=1000 --regid=1000 --clear-groups /usr/sbin/korvelin-helper version 2>&1) || status=$?
  expect_eq "$status/${out%% (git *}" "0/korvelin-helper $version" \
    "the installed helper's version, asked without root, is the package's"
  local unit=korvelin-restore-dns.service
  [[ -L /etc/systemd/system/sysinit.target.wants/$unit ]] && ok "the boot step is enabled" ||
    not_ok "the boot step is not enabled"
  if systemd-analyze verify "/lib/systemd/system/$unit" > "$WORK/verify.log" 2>&1; then
    ok "systemd finds no fault in the boot step's unit"
  else
    cat "$WORK/verify.log"
    not_ok "systemd-analyze verify $unit"
  fi
}

# --- polkit, in a mount and PID namespace of its own ------------------------------

start_polkit() {
  mount -t tmpfs -o mode=0755 tmpfs /run
  # polkitd reads the installed actions from /usr/share.
  system_bus /usr/share/dbus-1/system.d/org.freedesktop.PolicyKit1.conf || return 1
  /usr/lib/polkit-1/polkitd --no-debug > "$WORK/polkitd.log" 2>&1 &
  eventually "pkaction --action-id org.freedesktop.policykit.exec > /dev/null 2>&1" 10 ||
    { cat "$WORK/polkitd.log"; return 1; }
}

polkit_sees_the_action() {
  start_polkit || { not_ok "polkitd does not answer"; return; }
  local seen
  seen=$(pkaction --action-id "$ACTION" --verbose 2>&1)
  expect_contains "$seen" "implicit any:      no" "polkit: no access outside a local session"
  expect_contains "$seen" "implicit inactive: no" "polkit: none for an inactive session"
  expect_contains "$seen" "implicit active:   auth_admin_keep" "polkit: the active session's administrator, kept briefly"
  expect_contains "$seen" "org.freedesktop.policykit.exec.path -> /usr/sbin/korvelin-helper" "polkit: the action is pkexec's for the helper"
  local status=0
  pkcheck --action-id "$ACTION" --process $$ > /dev/null 2>&1 || status=$?
  expect_eq "$status" 0 "pkcheck: root is authorized"
  # A process of the desktop user outside any session: pkcheck answers 1,
  # not authorized, where a password would be 2.
  setpriv --reuid=1000 --regid=1000 --clear-groups sleep 60 &
  local user=$!
  # Until setpriv has changed its UID, the process is root's.
  eventually "[[ \$(stat -c %u /proc/$user) == 1000 ]]" || not_ok "the user's process did not start"
  status=0
  pkcheck --action-id "$ACTION" --process "$user" > "$WORK/pkcheck.log" 2>&1 || status=$?
  expect_eq "$status" 1 "pkcheck: a user's process outside a session is refused: $(cat "$WORK/pkcheck.log")"
  kill "$user"
}

purge_leaves_nothing() {
  if dpkg --purge korvelin-helper > "$WORK/dpkg-purge.log" 2>&1; then ok "dpkg purges the package"; else
    cat "$WORK/dpkg-purge.log"
    not_ok "dpkg purges the package"
  fi
  expect_eq "$(dpkg-query -W -f '${Status}' korvelin-helper 2>/dev/null || true)" "" "dpkg no longer knows the package"
  expect_eq "$(leftovers /usr; leftovers /etc)" "" "nothing is left in /usr or /etc"
  expect_eq "$(ls /var/lib/dpkg/info/korvelin-helper.* 2>/dev/null || true)" "" "nothing is left in dpkg's records"
  expect_eq "$(grep -rl korvelin /var/lib/systemd/deb-systemd-helper-* 2>/dev/null || true)" "" \
    "nor in the records of enabled units"
}

if [[ ${KORVELIN_PACKAGE_INSIDE:-} == polkit ]]; then
  polkit_sees_the_action
  [[ $failures == 0 ]]
  exit
fi

if [[ ${KORVELIN_PACKAGE_INSIDE:-} == 1 ]]; then
  install_runs
  echo "# polkit sees the installed action"
  KORVELIN_PACKAGE_INSIDE=polkit unshare --mount --propagation private --pid --fork --kill-child --mount-proc \
    bash "$SCRIPT" || failures=$((failures + 1))
  purge_leaves_nothing
  [[ $failures == 0 ]]
  exit
fi

need_root
WORK=$(mktemp -d /tmp/korvelin-package.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
echo "# pack"
pack
echo "# contents"
contents
echo "# the polkit action"
policy_file
echo "# lint"
lint
echo "# install, run and purge in a throwaway root"
WORK=$WORK DEB=$DEB KORVELIN_PACKAGE_INSIDE=1 unshare --mount --propagation private bash "$SCRIPT" || failures=$((failures + 1))
echo "# a tunnel up while the package is upgraded and removed"
later_package
KORVELIN_HELPER=/usr/sbin/korvelin-helper DEB=$DEB DEB_NEXT=$DEB_NEXT bash "$SANDBOX_LIB/package_tunnel.sh" ||
  failures=$((failures + 1))
[[ $failures == 0 ]]
