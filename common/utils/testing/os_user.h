// Test helper for attacks that a local user can make on a program running as root: a user made with
// useradd (with a group of the same name), removed with the object, and the step that a child process of
// the test binary (testing_util::SpawnChild) takes to become that user.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/utils/testing/test_env.h"

namespace testing_util {

class OsUser {
 public:
  // `prefix`: up to 8 letters; the process id is appended so that concurrent test binaries differ.
  explicit OsUser(const std::string& prefix) : name_(prefix + std::to_string(::getpid() % 100000)) {
    Remove();
    int status = 0;
    RunCommandOutput("useradd -M -U -s /usr/sbin/nologin " + name_ + " 2>&1", &status);
    const passwd* entry = status == 0 ? ::getpwnam(name_.c_str()) : nullptr;
    if (entry != nullptr) {
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
      created_ = true;
    }
  }
  ~OsUser() { Remove(); }
  OsUser(const OsUser&) = delete;
  OsUser& operator=(const OsUser&) = delete;

  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // "<uid>:<gid>", the form BecomeUser reads.
  std::string ids() const { return std::to_string(uid_) + ":" + std::to_string(gid_); }

  // Runs a shell command as this user (its own group, no other); returns its output and exit code.
  std::string RunAs(const std::string& command, int* exit_code) const {
    int status = 0;
    std::string quoted = "'";
    for (char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string output =
        RunCommandOutput("setpriv --reuid=" + std::to_string(uid_) + " --regid=" + std::to_string(gid_) +
                             " --clear-groups /bin/sh -c " + quoted + " 2>&1",
                         &status);
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return output;
  }

 private:
  void Remove() {
    int status = 0;
    RunCommandOutput("userdel " + name_ + " >/dev/null 2>&1; groupdel " + name_ + " >/dev/null 2>&1",
                     &status);
  }

  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool created_ = false;
};

// In a child process: drops every privilege for the user of `ids` ("<uid>:<gid>"), for good. False when
// that fails or root could be regained.
inline bool BecomeUser(const std::string& ids) {
  const uid_t uid = static_cast<uid_t>(std::strtoul(ids.c_str(), nullptr, 10));
  const gid_t gid = static_cast<gid_t>(std::strtoul(ids.c_str() + ids.find(':') + 1, nullptr, 10));
  if (uid == 0 || ::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) return false;
  return ::setuid(0) != 0;
}

}  // namespace testing_util
