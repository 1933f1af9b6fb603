/* Membership in the gate's group, as both the guard and the programs behind it check it. */
#pragma once

#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

/* Whether the real user is root or in `group`: as its real or primary group, or listed as a
 * member in the group database at this moment (not the session's groups, fixed at login, so
 * that a user an administrator has just added need not log in again). `user` is the real
 * user's entry, or NULL. */
static inline int gate_member(gid_t group, const struct passwd* user) {
  if (getuid() == 0 || getgid() == group) return 1;
  if (!user) return 0;
  if (user->pw_gid == group) return 1;
  const struct group* entry = getgrgid(group);
  if (!entry) return 0;
  for (char* const* member = entry->gr_mem; *member; ++member) {
    if (strcmp(*member, user->pw_name) == 0) return 1;
  }
  return 0;
}
