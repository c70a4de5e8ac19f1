// Test helper: a local user made with useradd for the life of the object (root only), standing for the
// service user of the agent in attacks that a test performs as that user, with RunAs.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/utils/testing/test_env.h"

namespace testing_util {

class ScratchUser {
 public:
  // `prefix`: up to 8 letters that tell the tests' users apart.
  explicit ScratchUser(const std::string& prefix) : name_(prefix + std::to_string(::getpid() % 100000)) {
    Remove();
    int status = 0;
    RunCommandOutput("useradd -M -U -s /usr/sbin/nologin " + name_ + " 2>&1", &status);
    const struct passwd* entry = status == 0 ? ::getpwnam(name_.c_str()) : nullptr;
    if (entry != nullptr) {
      created_ = true;
      uid_ = entry->pw_uid;
      gid_ = entry->pw_gid;
    }
  }
  ~ScratchUser() { Remove(); }
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;

  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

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
  bool created_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace testing_util
