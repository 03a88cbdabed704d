// push-receiver: a stand-in on 127.0.0.1 for the services push targets post
// to (ntfy, gotify, telegram, a webhook), for the push tests. It records each
// request (method, target, header lines, body) and answers by a script of
// comma-separated steps, one per request, the last repeating:
//   N              status N (200, 400, 503, ...) with a small JSON body
//   N+retry=V      status N with Retry-After: V
//   N+tgretry=S    status N with telegram's {"ok":false,...,"parameters":{"retry_after":S}}
//   N+echo         status N with {"description": the request's target and the values
//                  of its Authorization and X-Gotify-Key headers}
//   hang           no answer until POST /receiver/release or the receiver ends
// Options: --script STEPS (default 200). The bound port is the first line on
// stdout. Control: POST /receiver/script (body: STEPS) starts a new script;
// GET /receiver/requests?count=N waits until N requests are in (at most 30 s)
// and lists them all as a JSON array of {method, path, headers: [[name,
// value]...], body}; POST /receiver/release ends every hang.
//
// Threading: the server's pool threads answer; the record and the script are
// guarded by one mutex.
#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

struct Step {
  bool hang = false;
  int status = 200;
  std::string retry_after;        // the Retry-After value
  long long telegram_retry = -1;  // parameters.retry_after
  bool echo = false;
};

std::vector<Step> parse_script(const std::string& text) {
  std::vector<Step> steps;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string piece = text.substr(start, end - start);
    start = end + 1;
    Step step;
    if (piece == "hang") {
      step.hang = true;
    } else {
      step.status = std::atoi(piece.c_str());
      for (std::size_t plus = piece.find('+'); plus != std::string::npos;
           plus = piece.find('+', plus + 1)) {
        const std::string option = piece.substr(plus + 1, piece.find('+', plus + 1) - plus - 1);
        if (option.rfind("retry=", 0) == 0) step.retry_after = option.substr(6);
        if (option.rfind("tgretry=", 0) == 0) step.telegram_retry = std::atoll(option.c_str() + 8);
        if (option == "echo") step.echo = true;
      }
    }
    steps.push_back(step);
  }
  return steps;
}

// The server puts the peer's and its own address among the headers; the
// client sent no such lines.
bool is_server_note(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

class Receiver {
 public:
  explicit Receiver(const std::string& script) : steps_(parse_script(script)) {}

  void serve(const httplib::Request& request, httplib::Response& response) {
    json headers = json::array();
    std::string echoed = request.target;
    for (const auto& [name, value] : request.headers) {
      if (is_server_note(name)) continue;
      headers.push_back({name, value});
      if (strcasecmp(name.c_str(), "Authorization") == 0 ||
          strcasecmp(name.c_str(), "X-Gotify-Key") == 0) {
        echoed += " " + name + ": " + value;
      }
    }
    std::unique_lock lock(mutex_);
    // The target as it came: path and query, nothing decoded.
    record_.push_back({{"method", request.method},
                       {"path", request.target},
                       {"headers", headers},
                       {"body", request.body}});
    const Step step = steps_.empty() ? Step{} : steps_[std::min(next_, steps_.size() - 1)];
    ++next_;
    changed_.notify_all();
    if (step.hang) {
      const unsigned generation = releases_;
      changed_.wait(lock, [&] { return releases_ != generation; });
      response.status = 200;
      response.set_content("{}", "application/json");
      return;
    }
    lock.unlock();
    response.status = step.status;
    if (!step.retry_after.empty()) response.set_header("Retry-After", step.retry_after);
    json body = {{"ok", step.status < 300}};
    if (step.telegram_retry >= 0) {
      body["error_code"] = step.status;
      body["description"] = "Too Many Requests: retry after " + std::to_string(step.telegram_retry);
      body["parameters"] = {{"retry_after", step.telegram_retry}};
    }
    if (step.echo) body["description"] = echoed;
    response.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace),
                         "application/json");
  }

  void set_script(const std::string& script) {
    const std::lock_guard lock(mutex_);
    steps_ = parse_script(script);
    next_ = 0;
  }

  void release() {
    const std::lock_guard lock(mutex_);
    ++releases_;
    changed_.notify_all();
  }

  std::string requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return record_.size() >= count; });
    return record_.dump(-1, ' ', false, json::error_handler_t::replace);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Step> steps_;
  std::size_t next_ = 0;
  unsigned releases_ = 0;
  json record_ = json::array();
};

}  // namespace

int main(int argc, char** argv) {
  std::string script = "200";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--script") == 0 && i + 1 < argc) {
      script = argv[++i];
    } else {
      std::fprintf(stderr, "usage: push-receiver [--script STEPS]\n");
      return 2;
    }
  }
  Receiver receiver(script);
  httplib::Server server;
  server.Post("/receiver/script", [&](const httplib::Request& request, httplib::Response&) {
    receiver.set_script(request.body);
  });
  server.Post("/receiver/release",
              [&](const httplib::Request&, httplib::Response&) { receiver.release(); });
  server.Get("/receiver/requests",
             [&](const httplib::Request& request, httplib::Response& response) {
               const std::size_t count =
                   request.has_param("count")
                       ? std::strtoul(request.get_param_value("count").c_str(), nullptr, 10)
                       : 0;
               response.set_content(receiver.requests(count), "application/json");
             });
  const auto record = [&](const httplib::Request& request, httplib::Response& response) {
    receiver.serve(request, response);
  };
  server.Post(".*", record);
  server.Put(".*", record);
  server.Get(".*", record);

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "push-receiver: cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
