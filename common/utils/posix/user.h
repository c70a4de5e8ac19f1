// User ids, file ownership and the switch of the process to another user.
#pragma once

#include <sys/types.h>

#include <string>

// The user id of the password entry of `name`. Throws std::runtime_error
// "Unable to retrueve UID for the user <name>: <reason>".
uid_t GetUserId(const char* name);

// The primary group id of the password entry of `name`. Throws std::runtime_error
// "Unable to retrieve the group of the user <name>: <reason>".
gid_t GetUserGroupId(const char* name);

// chown of `path` (symbolic links followed). Throws std::runtime_error.
void ChangeFileOwner(const std::string& path, uid_t user_id, gid_t group_id);

// Makes the process run as `user_id` and `group_id` for good. Run as root, the supplementary groups are
// first replaced by those of the user's password entry (only `group_id` when the user has no entry), so
// none of root's groups stay. Every step is checked, also that the ids took effect. Throws
// std::runtime_error; after a failure the process may have dropped only part of its rights.
void SwitchUserAndGroup(uid_t user_id, gid_t group_id);
