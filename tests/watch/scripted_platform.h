// Request objects that answer each item by a script, for the engine run
// in-process: the answers follow the item's steps in order (the last one
// repeating), and a "hang" step holds its exchange until the test lets go.
// Each Send is logged with the manual clock's time.
//
// Threading: the objects are used on the engine's exchange threads; the
// test reads the log and lets go from its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manual_clock.h"
#include "web/automation.h"

namespace fuelcard::watch::fixtures {

struct Answer {
  enum Kind { figure, error, silent, hang } kind = silent;
  std::string text;  // figure: the bytes between `invent":` and ","; error: a Retry-After value
  int status = 0;

  static Answer stock(long long count) { return {figure, std::to_string(count), 200}; }
  static Answer http(int code, std::string retry_after = "") {
    return {error, std::move(retry_after), code};
  }
  static Answer none() { return {silent, "", 0}; }
  static Answer hanging() { return {hang, "", 0}; }
};

class ScriptedPlatform {
 public:
  struct Send {
    std::string form;  // "productId=1&inventoryId=2"
    std::chrono::milliseconds at;
  };

  explicit ScriptedPlatform(const ManualClock& clock) : clock_(clock) {}
  ~ScriptedPlatform() { let_go(); }
  ScriptedPlatform(const ScriptedPlatform&) = delete;
  ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

  // The answers for the item with these ids.
  void script(const std::string& product, const std::string& inventory,
              std::vector<Answer> answers) {
    const std::lock_guard lock(shared_->mutex);
    shared_->scripts["productId=" + product + "&inventoryId=" + inventory] = {std::move(answers),
                                                                              0};
  }
  // Ends every hanging exchange (as no answer) and every later one at once.
  void let_go() {
    {
      const std::lock_guard lock(shared_->mutex);
      shared_->let_go = true;
    }
    shared_->changed.notify_all();
  }
  std::vector<Send> sends() const {
    const std::lock_guard lock(shared_->mutex);
    return shared_->sends;
  }
  // The sends of one item, by its form.
  std::vector<std::chrono::milliseconds> send_times(const std::string& product,
                                                    const std::string& inventory) const {
    std::vector<std::chrono::milliseconds> times;
    for (const Send& send : sends()) {
      if (send.form == "productId=" + product + "&inventoryId=" + inventory) {
        times.push_back(send.at);
      }
    }
    return times;
  }
  // Waits until `count` exchanges hang, at most `limit` of real time.
  bool wait_for_hanging(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, limit, [&] { return shared_->hanging >= count; });
  }

  AutomationPlatform platform() {
    return AutomationPlatform{
        [shared = shared_, clock = &clock_](std::string_view) -> ObjectHandle {
          return std::make_shared<Object>(shared, clock);
        },
        {},
        {}};
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::pair<std::vector<Answer>, std::size_t>> scripts;
    std::vector<Send> sends;
    std::size_t hanging = 0;
    bool let_go = false;
  };

  class Object final : public AutomationObject {
   public:
    Object(std::shared_ptr<Shared> shared, const ManualClock* clock)
        : shared_(std::move(shared)), clock_(clock) {}
    Variant invoke(std::string_view member, InvokeKind,
                   std::span<const Variant> args) noexcept override {
      if (same_member_name(member, "Send") && !args.empty()) {
        const auto* form = std::get_if<Text>(&args[0]);
        send(form != nullptr ? std::string(*form) : std::string());
      }
      if (same_member_name(member, "Status") && answer_.status != 0) {
        return std::int32_t(answer_.status);
      }
      if (same_member_name(member, "ResponseBody") && answer_.kind == Answer::figure) {
        const std::string body = "{\"success\":true,\"invent\":" + answer_.text + ",\"x\":1}";
        return Bytes(body.begin(), body.end());
      }
      if (same_member_name(member, "GetAllResponseHeaders") && answer_.kind == Answer::error &&
          !answer_.text.empty()) {
        return Text("Retry-After: " + answer_.text + "\r\n");
      }
      return {};
    }

   private:
    void send(const std::string& form) {
      std::unique_lock lock(shared_->mutex);
      shared_->sends.push_back({form, clock_->elapsed()});
      auto& [answers, next] = shared_->scripts[form];
      if (answers.empty()) {
        answer_ = Answer::none();
        return;
      }
      answer_ = answers[std::min(next, answers.size() - 1)];
      ++next;
      if (answer_.kind != Answer::hang) return;
      ++shared_->hanging;
      shared_->changed.notify_all();
      shared_->changed.wait(lock, [&] { return shared_->let_go; });
      --shared_->hanging;
      answer_ = Answer::none();
    }

    std::shared_ptr<Shared> shared_;
    const ManualClock* clock_;
    Answer answer_ = Answer::none();
  };

  const ManualClock& clock_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace fuelcard::watch::fixtures
