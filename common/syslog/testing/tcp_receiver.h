// Test helper: a plain syslog receiver on a loopback TCP port of its own choosing (IPv4 or IPv6). One thread
// accepts connections and reads them, keeping every complete line-feed-ended frame byte for byte, in
// arrival order; a connection that ends inside a frame leaves a partial frame, counted apart. Reading can
// be switched off: connections are then still accepted but nothing is read from them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing_util {

class TcpReceiver {
 public:
  // Binds to loopback with the port left at zero, so the kernel picks a free one, which
  // getsockname then reads back. Throws when socket, bind, listen or getsockname fails.
  explicit TcpReceiver(bool ipv6 = false, bool reading = true) : reading_(reading) {
    listen_fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_storage addr{};
    socklen_t len;
    if (ipv6) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&addr);
      a6->sin6_family = AF_INET6;
      a6->sin6_addr = in6addr_loopback;
      len = sizeof(sockaddr_in6);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&addr);
      a4->sin_family = AF_INET;
      a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test receiver cannot listen");
    }
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    // The thread starts last, so Run only ever sees a socket that is already listening.
    thread_ = std::thread([this] { Run(); });
  }

  // Run sees stop_ within one 20 ms poll, so join returns soon. The connection sockets are closed
  // only after the thread has ended, because connections_ belongs to that thread.
  ~TcpReceiver() {
    stop_ = true;
    thread_.join();
    for (Connection& c : connections_) close(c.fd);
    close(listen_fd_);
  }
  TcpReceiver(const TcpReceiver&) = delete;
  TcpReceiver& operator=(const TcpReceiver&) = delete;

  unsigned short port() const { return port_; }
  // Takes effect at the next pass of Run. While reading is off, connection sockets are not polled,
  // so their data waits in the kernel and a sender's buffers can fill up.
  void SetReading(bool reading) { reading_ = reading; }

  std::vector<std::string> Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  std::size_t PartialFrames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return partials_;
  }
  std::size_t Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }

  // Waits until `done` holds for the frames; false after the deadline.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate runs under mutex_, and Run notifies after every accept and every read, so done
    // is checked against each new state.
    return changed_.wait_for(lock, deadline, [&] { return done(frames_); });
  }
  bool WaitForAccepted(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return accepted_ >= count; });
  }

 private:
  // pending holds the bytes after the last line feed. open turns false once read reports end or
  // error, and from then on the socket is no longer polled until destruction.
  struct Connection {
    int fd;
    std::string pending;
    bool open;
  };

  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      // A single snapshot keeps the polled set and index consistent for the whole pass. fds[0] is
      // the listener, so fds[k] maps to connections_[index[k - 1]].
      const bool reading = reading_;
      std::vector<std::size_t> index;
      for (std::size_t i = 0; i < connections_.size(); ++i) {
        if (reading && connections_[i].open) {
          fds.push_back({connections_[i].fd, POLLIN, 0});
          index.push_back(i);
        }
      }
      // On timeout or error, the next pass reads stop_ and reading_ again.
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd >= 0) {
          // connections_ is changed outside mutex_ because only this thread touches it; only the
          // counter and the notification need the lock.
          connections_.push_back({fd, std::string(), true});
          std::lock_guard<std::mutex> lock(mutex_);
          ++accepted_;
          changed_.notify_all();
        }
      }
      for (std::size_t k = 1; k < fds.size(); ++k) {
        if (fds[k].revents == 0) continue;
        Connection& c = connections_[index[k - 1]];
        char buffer[65536];
        const ssize_t n = read(c.fd, buffer, sizeof(buffer));
        std::lock_guard<std::mutex> lock(mutex_);
        // A peer that closed or failed: any bytes left over after the last line feed count as one
        // partial frame.
        if (n <= 0) {
          c.open = false;
          if (!c.pending.empty()) ++partials_;
          c.pending.clear();
        } else {
          c.pending.append(buffer, static_cast<std::size_t>(n));
          std::size_t start = 0;
          // Each frame keeps its line feed: pending "a\nbc" yields the frame "a\n" and leaves "bc"
          // for the next read.
          for (std::size_t end; (end = c.pending.find('\n', start)) != std::string::npos; start = end + 1) {
            frames_.push_back(c.pending.substr(start, end - start + 1));
          }
          c.pending.erase(0, start);
        }
        changed_.notify_all();
      }
    }
  }

  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> reading_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Connection> connections_;  // receiver thread only
  mutable std::mutex mutex_;             // guards the frames and counts
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  std::size_t partials_ = 0;
  std::size_t accepted_ = 0;
};

}  // namespace testing_util
