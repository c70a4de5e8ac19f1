// Test helper: runs api_test_server.py (a scriptable stand-in for the server API) as a child process on
// 127.0.0.1 and talks to it over its standard input and output. The server can be stopped and started
// again on the same port; what it recorded survives in this object.
#pragma once

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_util {

struct ApiRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names upper case
  std::string body;                            // decoded from gzip
  double time = 0;                             // arrival, monotonic seconds
};

// One scripted reply; see api_test_server.py.
struct ApiReply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  double delay = 0;
  bool close = false;
  bool hold = false;

  static ApiReply Json(int status, const std::string& body) {
    ApiReply reply;
    reply.status = status;
    reply.body = body;
    reply.headers["Content-Type"] = "application/json";
    return reply;
  }
  // A web page, as a proxy's maintenance page.
  static ApiReply Html(int status, const std::string& body) {
    ApiReply reply;
    reply.status = status;
    reply.body = body;
    reply.headers["Content-Type"] = "text/html; charset=utf-8";
    return reply;
  }
  static ApiReply Closed() {
    ApiReply reply;
    reply.close = true;
    return reply;
  }
  static ApiReply Held() {
    ApiReply reply;
    reply.hold = true;
    return reply;
  }
};

// Removes the proxy variables that libcurl would obey.
inline void UnsetProxyVariables() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
                           "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
}

class ApiTestServer {
 public:
  // cert and key empty: plain HTTP.
  explicit ApiTestServer(const std::string& cert = std::string(), const std::string& key = std::string())
      : cert_(cert), key_(key) {
    Start(0);
  }
  ~ApiTestServer() { Kill(); }
  ApiTestServer(const ApiTestServer&) = delete;
  ApiTestServer& operator=(const ApiTestServer&) = delete;

  int port() const { return port_; }

  // Starts the server process (on port, 0 for a free one) when it is not running.
  void Start(int port) {
    if (pid_ > 0) return;
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    std::vector<std::string> args = {
        "python3", std::string(NORVANE_SOURCE_DIR) + "/common/cfapi/testing/api_test_server.py",
        std::to_string(port)};
    if (!cert_.empty()) {
      args.push_back(cert_);
      args.push_back(key_);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(to_child[0]);
    close(from_child[1]);
    if (rc != 0) {
      close(to_child[1]);
      close(from_child[0]);
      pid_ = -1;
      throw std::runtime_error("cannot run python3");
    }
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
    const std::string first = ReadLine();
    port_ = std::atoi(first.c_str());
    if (port_ <= 0) throw std::runtime_error("the API test server did not start: " + first);
  }

  // Ends the server process at once (open connections break). Nothing is answered once the records are
  // collected, so that every answered request is among them.
  void Kill() {
    if (pid_ <= 0) return;
    Collect("freeze");
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    fclose(in_);
    fclose(out_);
    in_ = out_ = nullptr;
  }

  void Script(const std::string& kind, const std::vector<ApiReply>& replies) {
    std::string list = "[";
    for (const ApiReply& reply : replies) list += (list.size() > 1 ? "," : "") + ToJson(reply);
    Command("{\"cmd\":\"script\",\"kind\":\"" + kind + "\",\"replies\":" + list + "]}");
  }
  void Default(const std::string& kind, const ApiReply& reply) {
    Command("{\"cmd\":\"default\",\"kind\":\"" + kind + "\",\"reply\":" + ToJson(reply) + "}");
  }
  // The reply to every request of kind whose body contains text, ahead of the scripted ones.
  void Matching(const std::string& kind, const std::string& text, const ApiReply& reply) {
    Command("{\"cmd\":\"matching\",\"kind\":\"" + kind + "\",\"text\":" + Escape(text) +
            ",\"reply\":" + ToJson(reply) + "}");
  }
  void CountOnly() { Command("{\"cmd\":\"count_only\"}"); }
  // Back to the default replies; forgets what was recorded.
  void Reset() {
    Command("{\"cmd\":\"reset\"}");
    requests_.clear();
  }

  // Requests and events counted by the running server process since it started.
  std::pair<long, long> Totals() {
    rapidjson::Document answer;
    answer.Parse(Command("{\"cmd\":\"stats\"}").c_str());
    return {answer["requests"].GetInt64(), answer["events"].GetInt64()};
  }

  // Every request recorded so far, in arrival order.
  std::vector<ApiRequest> Requests() {
    Collect();
    return requests_;
  }
  // Recorded requests of one kind: "ingest", "status", "info", "download".
  std::vector<ApiRequest> Requests(const std::string& kind) {
    std::vector<ApiRequest> result;
    for (const ApiRequest& request : Requests()) {
      if (KindOf(request.path) == kind) result.push_back(request);
    }
    return result;
  }

  // Waits until the predicate over the recorded requests holds; false after the deadline.
  template <typename Predicate>
  bool WaitFor(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::milliseconds(60000)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
      if (predicate(Requests())) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  bool WaitForCount(const std::string& kind, std::size_t count,
                    std::chrono::milliseconds deadline = std::chrono::milliseconds(60000)) {
    return WaitFor(
        [&](const std::vector<ApiRequest>& requests) {
          std::size_t n = 0;
          for (const ApiRequest& request : requests) n += KindOf(request.path) == kind;
          return n >= count;
        },
        deadline);
  }

  static std::string KindOf(const std::string& path) {
    if (path.rfind("/api/v1/messages/ingest/", 0) == 0) return "ingest";
    if (path.rfind("/api/v1/agent/status/", 0) == 0) return "status";
    if (path.rfind("/api/v1/agent/packages/info/", 0) == 0) return "info";
    return "download";
  }

 private:
  static std::string Escape(const std::string& text) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
    return buffer.GetString();
  }

  static std::string ToJson(const ApiReply& reply) {
    std::string headers = "{";
    for (const auto& header : reply.headers) {
      headers += (headers.size() > 1 ? "," : "") + Escape(header.first) + ":" + Escape(header.second);
    }
    headers += "}";
    return "{\"status\":" + std::to_string(reply.status) + ",\"body\":" + Escape(reply.body) +
           ",\"headers\":" + headers + ",\"delay\":" + std::to_string(reply.delay) +
           ",\"close\":" + (reply.close ? "true" : "false") + ",\"hold\":" + (reply.hold ? "true" : "false") +
           "}";
  }

  std::string ReadLine() {
    std::string line;
    char buffer[65536];
    while (fgets(buffer, sizeof(buffer), out_) != nullptr) {
      line += buffer;
      if (!line.empty() && line.back() == '\n') break;
    }
    return line;
  }

  std::string Command(const std::string& json) {
    if (pid_ <= 0) throw std::runtime_error("the API test server is not running");
    fputs((json + "\n").c_str(), in_);
    fflush(in_);
    return ReadLine();
  }

  // Moves the server's records into requests_; command is "records" or "freeze".
  void Collect(const std::string& command = "records") {
    rapidjson::Document answer;
    answer.Parse(Command("{\"cmd\":\"" + command + "\"}").c_str());
    if (answer.HasParseError() || !answer.HasMember("records")) throw std::runtime_error("bad records");
    for (const auto& record : answer["records"].GetArray()) {
      ApiRequest request;
      request.method = record["method"].GetString();
      request.path = record["path"].GetString();
      request.body.assign(record["body"].GetString(), record["body"].GetStringLength());
      request.time = record["time"].GetDouble();
      for (const auto& header : record["headers"].GetObject()) {
        request.headers[header.name.GetString()] = header.value.GetString();
      }
      requests_.push_back(std::move(request));
    }
  }

  std::string cert_;
  std::string key_;
  pid_t pid_ = -1;
  int port_ = 0;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
  std::vector<ApiRequest> requests_;
};

}  // namespace testing_util
