// Test helper: a real rsyslogd in the foreground with a private configuration and work directory, listening
// on loopback over TCP, TCP with TLS (OpenSSL driver) or UDP, and writing the fields it parsed from every
// message as one line: PRI|TIMESTAMP|HOSTNAME|APP-NAME|PROCID|MSGID|structured data as JSON, a tab, MSG.
// Can be stopped and started again on the same port.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/utils/testing/temp_dir.h"

namespace testing_util {

class Rsyslogd {
 public:
  static constexpr const char* kProgram = "/usr/sbin/rsyslogd";
  enum Input { kTcp, kTls, kUdp };
  struct Tls {
    std::string ca_file, cert_file, key_file;
  };

  static bool Installed() { return access(kProgram, X_OK) == 0; }

  // Starts the daemon; for TCP and TLS on a port of its choosing (WaitForPort), for UDP on a free port.
  Rsyslogd(const TempDir& dir, Input input, Tls tls = Tls())
      : dir_(dir), input_(input), tls_(std::move(tls)) {
    if (input_ == kUdp) port_ = FreeUdpPort();
    Start();
  }
  ~Rsyslogd() { Stop(); }
  Rsyslogd(const Rsyslogd&) = delete;
  Rsyslogd& operator=(const Rsyslogd&) = delete;

  // Starts it again on the port it had.
  void Start() {
    WriteConfig();
    const std::string config = (dir_ / "rsyslog.conf").string(), pid_file = (dir_ / "rsyslogd.pid").string(),
                      log = (dir_ / "rsyslogd.out").string();
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
      execl(kProgram, kProgram, "-n", "-f", config.c_str(), "-i", pid_file.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  // Ends it and waits for it; what it received and did not write yet is lost.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // The port once the daemon listens, 0 when it does not within the deadline of WaitFor.
  unsigned short WaitForPort() {
    if (port_ != 0) return port_;
    std::string text;
    WaitFor([&] {
      boost::system::error_code error;
      if (!boost::filesystem::exists(dir_ / "port", error)) return false;
      text = ReadFile(dir_ / "port");
      return !text.empty() && std::isdigit(static_cast<unsigned char>(text[0]));
    });
    port_ = text.empty() ? 0 : static_cast<unsigned short>(std::stoi(text));
    return port_;
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    boost::system::error_code error;
    if (!boost::filesystem::exists(dir_ / "out.log", error)) return lines;
    const std::string text = ReadFile(dir_ / "out.log");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  // The lines once there are at least `count`, or what there is after the deadline.
  std::vector<std::string> WaitForLines(std::size_t count,
                                        std::chrono::seconds deadline = std::chrono::seconds(30)) {
    std::vector<std::string> lines;
    WaitFor([&] { return (lines = Lines()).size() >= count; }, deadline);
    return lines;
  }

  std::string Output() const {
    boost::system::error_code error;
    return boost::filesystem::exists(dir_ / "rsyslogd.out", error) ? ReadFile(dir_ / "rsyslogd.out") : "";
  }

  static void WaitFor(const std::function<bool()>& done,
                      std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done() && std::chrono::steady_clock::now() < end) {
      usleep(10000);  // polling the daemon's files: it offers nothing to wait on
    }
  }

 private:
  static unsigned short FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  void WriteConfig() {
    std::string global = "global(workDirectory=\"" + dir_.str() + "\"";
    if (input_ == kTls) {
      global += " defaultNetstreamDriver=\"ossl\" defaultNetstreamDriverCAFile=\"" + tls_.ca_file +
                "\" defaultNetstreamDriverCertFile=\"" + tls_.cert_file +
                "\" defaultNetstreamDriverKeyFile=\"" + tls_.key_file + "\"";
    }
    std::string conf = global + ")\n";
    if (input_ == kUdp) {
      conf += "module(load=\"imudp\")\n";
    } else if (input_ == kTls) {
      conf +=
          "module(load=\"imtcp\" streamDriver.name=\"ossl\" streamDriver.mode=\"1\" "
          "streamDriver.authMode=\"anon\")\n";
    } else {
      conf += "module(load=\"imtcp\")\n";
    }
    conf +=
        "module(load=\"mmpstrucdata\")\n"
        "template(name=\"fields\" type=\"string\" "
        "string=\"%pri%|%timereported:::date-rfc3339%|%hostname%|%app-name%|%procid%|%msgid%|"
        "%$!rfc5424-sd%\\t%msg%\\n\")\n"
        "ruleset(name=\"receive\") {\n"
        "  action(type=\"mmpstrucdata\")\n"
        "  action(type=\"omfile\" file=\"" +
        (dir_ / "out.log").string() +
        "\" template=\"fields\")\n"
        "}\n";
    if (input_ == kUdp) {
      conf += "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" + std::to_string(port_) +
              "\" ruleset=\"receive\")\n";
    } else if (port_ != 0) {
      conf += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" + std::to_string(port_) +
              "\" ruleset=\"receive\")\n";
    } else {
      conf += "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"0\" listenPortFileName=\"" +
              (dir_ / "port").string() + "\" ruleset=\"receive\")\n";
    }
    WriteFile(dir_ / "rsyslog.conf", conf);
  }

  const TempDir& dir_;
  const Input input_;
  const Tls tls_;
  unsigned short port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testing_util
