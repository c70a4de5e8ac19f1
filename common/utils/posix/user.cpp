/*
 * Looks up users in the password database, changes file ownership and switches the identity of the
 * process. LookUpUser and UserName query with reentrant calls into a local buffer sized by
 * sysconf. GetUserId and GetUserGroupId add the user name to any lookup error. SwitchUserAndGroup
 * sets the supplementary groups, then the group, then the user, and verifies the real and
 * effective ids afterwards.
 */
#include "common/utils/posix/user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

std::string ErrorText(int error) { return std::strerror(error); }

// The password entry of `name`: its user id and primary group id.
std::pair<uid_t, gid_t> LookUpUser(const char* name) {
  if (name == nullptr) throw std::runtime_error("name == nullptr");
  // sysconf returns -1 when it gives no size; this lookup throws in that case instead of guessing
  // one.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size == -1) throw std::runtime_error("Cannot get _SC_GETPW_R_SIZE_MAX");
  std::vector<char> buffer(static_cast<std::size_t>(size));
  struct passwd entry;
  struct passwd* found = nullptr;
  int result = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found);
  // A missing user gives result 0 with found null, so both cases end in the same error.
  if (result != 0 || found == nullptr) throw std::runtime_error("getpwname_r function failed");
  return {found->pw_uid, found->pw_gid};
}

// The name of the password entry of `user_id`; empty when there is none.
std::string UserName(uid_t user_id) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // Falls back to 16384 bytes when sysconf gives no positive size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // Any failure, including a missing entry, yields an empty name, which SwitchUserAndGroup treats
  // as a user without database groups.
  if (::getpwuid_r(user_id, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_name;
}

}  // namespace

uid_t GetUserId(const char* name) {
  try {
    return LookUpUser(name).first;
  } catch (const std::exception& e) {
    std::string text = "Unable to retrueve UID for the user";
    if (name != nullptr) text += std::string(" ") + name;
    // The inner error text follows the user name; a null name gets no name part.
    throw std::runtime_error(text + ": " + e.what());
  }
}

gid_t GetUserGroupId(const char* name) {
  try {
    return LookUpUser(name).second;
  } catch (const std::exception& e) {
    std::string text = "Unable to retrieve the group of the user";
    if (name != nullptr) text += std::string(" ") + name;
    throw std::runtime_error(text + ": " + e.what());
  }
}

void ChangeFileOwner(const std::string& path, uid_t user_id, gid_t group_id) {
  if (::chown(path.c_str(), user_id, group_id) == -1) {
    int error = errno;
    throw std::runtime_error("Cannot set user (id " + std::to_string(user_id) + " " +
                             std::to_string(group_id) + ") as owner of file " + path + ": " +
                             ErrorText(error));
  }
}

void SwitchUserAndGroup(uid_t user_id, gid_t group_id) {
  // Supplementary groups are changed only while the effective id is 0, and before setuid gives
  // that up.
  if (::geteuid() == 0) {
    std::string name = UserName(user_id);
    // initgroups takes the user's groups from the group database plus group_id; a user id without
    // a password entry gets group_id alone.
    int result = name.empty() ? ::setgroups(1, &group_id) : ::initgroups(name.c_str(), group_id);
    if (result == -1) {
      int error = errno;
      throw std::runtime_error("Cannot set the supplementary groups of user " + std::to_string(user_id) +
                               ": " + ErrorText(error));
    }
  }
  // setgid must come before setuid, because after root is given up the group could no longer be
  // changed.
  if (::setgid(group_id) == -1) {
    int error = errno;
    throw std::runtime_error("Cannot switch group to " + std::to_string(group_id) + ": " + ErrorText(error));
  }
  if (::setuid(user_id) == -1) {
    int error = errno;
    throw std::runtime_error("Cannot switch user to " + std::to_string(user_id) + ": " + ErrorText(error));
  }
  // Both the real and the effective ids are checked, because an unprivileged setuid may change
  // only the effective id; that case is reported as a failure.
  if (::getgid() != group_id || ::getegid() != group_id)
    throw std::runtime_error("Cannot switch group to " + std::to_string(group_id) +
                             ": the group id did not change");
  if (::getuid() != user_id || ::geteuid() != user_id)
    throw std::runtime_error("Cannot switch user to " + std::to_string(user_id) +
                             ": the user id did not change");
}
