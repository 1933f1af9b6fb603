# The capability gate: only root and the members of the group zolvo-vpn may start the programs
# in cores/ that hold capabilities ($gated_programs: NAME CAPABILITIES, one a line), through
# cores/core-guard, which is setgid to the group and looks the user up in the group database at
# each start. Nobody else may execute those programs. An administrator lets a user in with
#   sudo adduser LOGIN zolvo-vpn
# and that user may connect at once, without logging in again.
gate_group=zolvo-vpn

# Makes the group when it is missing and lists the user $1 in it (none, or root: nobody).
gate_add_user() {
  if ! getent group "$gate_group" >/dev/null; then
    groupadd --system "$gate_group"
    echo "Zolvo VPN: made the group $gate_group"
  fi
  [ -n "$1" ] && [ "$(id -u "$1" 2>/dev/null || echo 0)" != 0 ] || return 0
  if id -nG "$1" | tr ' ' '\n' | grep -qx "$gate_group"; then return 0; fi
  usermod -a -G "$gate_group" "$1"
  echo "Zolvo VPN: $1 may connect now (group $gate_group); an administrator lets others in with: sudo adduser LOGIN $gate_group"
}

# The group, with the user who installs in it: the one behind pkexec or sudo, never root.
gate_add_installer() {
  if [ -n "${PKEXEC_UID:-}" ]; then
    gate_add_user "$(getent passwd "$PKEXEC_UID" | cut -d: -f1)"
  else
    gate_add_user "${SUDO_USER:-}"
  fi
}

# The capabilities of the gated programs in the folder $1; chown and chmod clear them, so this
# comes after both.
gate_set_capabilities() {
  printf '%s\n' "$gated_programs" | while read -r gate_name gate_capabilities; do
    [ -z "$gate_name" ] || setcap "$gate_capabilities" "$1/$gate_name"
  done
}

# core-guard setgid to the group, each gated program root:group 0750, with its capabilities,
# in the folder $1.
gate_set_modes() {
  chown "root:$gate_group" "$1/core-guard"
  chmod 2755 "$1/core-guard"
  printf '%s\n' "$gated_programs" | while read -r gate_name gate_capabilities; do
    [ -z "$gate_name" ] && continue
    chown "root:$gate_group" "$1/$gate_name"
    chmod 0750 "$1/$gate_name"
  done
  gate_set_capabilities "$1"
}
