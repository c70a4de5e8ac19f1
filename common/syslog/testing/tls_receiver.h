// Test helper: a syslog receiver over TLS on a loopback port, an OpenSSL server in one thread that serves
// one connection at a time and keeps every complete line-feed-ended frame in arrival order. What it does
// with the next connections can be switched while it runs: require a client certificate (a client without
// one is refused with OpenSSL's alert once its last handshake flight has arrived), send no session ticket,
// or speak TLS 1.2 at most.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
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

class TlsReceiver {
 public:
  struct Mode {
    bool require_client_cert = false;
    bool tickets = true;
    bool tls12 = false;
  };

  TlsReceiver(const std::string& cert_file, const std::string& key_file, Mode mode)
      : ctx_(SSL_CTX_new(TLS_server_method())), mode_(mode) {
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test receiver certificate");
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test receiver cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }

  ~TlsReceiver() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
    SSL_CTX_free(ctx_);
  }
  TlsReceiver(const TlsReceiver&) = delete;
  TlsReceiver& operator=(const TlsReceiver&) = delete;

  unsigned short port() const { return port_; }

  // Applies to the connections accepted from now on.
  void SetMode(Mode mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    mode_ = mode;
  }

  std::vector<std::string> Frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }
  // Connections accepted, and those whose handshake the receiver completed.
  std::size_t Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  std::size_t Handshakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakes_;
  }
  // The client may see its handshake end before the receiver does.
  bool WaitForHandshakes(std::size_t count, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return handshakes_ >= count; });
  }

  // Waits until `done` holds for the frames and the number of connections accepted; false after the
  // deadline.
  bool WaitFor(const std::function<bool(const std::vector<std::string>& frames, std::size_t accepted)>& done,
               std::chrono::seconds deadline = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return done(frames_, accepted_); });
  }

 private:
  // Ready to read within 20 ms, or the receiver is stopping.
  bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 20) > 0;
  }

  void Run() {
    // OpenSSL answers a client that left without a close_notify with an alert: a write to a closed socket
    // must give an error, not end the test program.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!stop_) {
      if (!Readable(listen_fd_)) continue;
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      Mode mode;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        mode = mode_;
        ++accepted_;
        changed_.notify_all();
      }
      Serve(fd, mode);
      close(fd);
    }
  }

  void Serve(int fd, const Mode& mode) {
    // A blocking socket with a short receive time limit, so that the stop flag is seen.
    timeval limit{0, 50000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (mode.require_client_cert)
      SSL_set_verify(ssl, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    if (!mode.tickets) SSL_set_num_tickets(ssl, 0);
    if (mode.tls12) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int accepted = 0;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      accepted = SSL_accept(ssl);
      if (accepted == 1 || SSL_get_error(ssl, accepted) != SSL_ERROR_WANT_READ) break;
    }
    if (accepted == 1) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++handshakes_;
        changed_.notify_all();
      }
      std::string pending;
      char buffer[16384];
      while (!stop_) {
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0) {
          if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
          break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
          frames_.push_back(pending.substr(start, end - start + 1));
        }
        pending.erase(0, start);
        changed_.notify_all();
      }
    }
    SSL_free(ssl);
  }

  SSL_CTX* ctx_;
  int listen_fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;  // guards the mode, the frames and the counts
  std::condition_variable changed_;
  Mode mode_;
  std::vector<std::string> frames_;
  std::size_t accepted_ = 0;
  std::size_t handshakes_ = 0;
};

}  // namespace testing_util
