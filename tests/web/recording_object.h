// A request object and a platform that write every call, in order, into one
// log as readable text, and answer the reads from values the test sets. For
// tests that check the exact order of operations on the request object.
//
// Log entries: "enter apartment", "leave apartment", "create <ProgID>",
// "release" (the object is destroyed), a method as Name(arg, ...), a read as
// "get Name" or "get Name[index]", a write as "put Name[index] = value".
// Arguments print as 12, 1.5, true, "text" (C escapes), bytes[00 ff], empty.
//
// Threading: one test thread.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "web/automation.h"

namespace fuelcard::web_tests {

inline std::string describe(const Variant& value) {
  struct Describe {
    std::string operator()(std::monostate) const { return "empty"; }
    std::string operator()(std::int32_t number) const { return std::to_string(number); }
    std::string operator()(bool flag) const { return flag ? "true" : "false"; }
    std::string operator()(double real) const {
      char text[32];
      std::snprintf(text, sizeof text, "%g", real);
      return text;
    }
    std::string operator()(const Text& text) const {
      std::string out = "\"";
      for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\r') {
          out += "\\r";
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
          char hex[5];
          std::snprintf(hex, sizeof hex, "\\x%02x", byte);
          out += hex;
        } else {
          out += c;
        }
      }
      return out + "\"";
    }
    std::string operator()(const Bytes& bytes) const {
      std::string out = "bytes[";
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i == 0 ? "%02x" : " %02x", bytes[i]);
        out += hex;
      }
      return out + "]";
    }
  };
  return std::visit(Describe{}, value);
}

using CallLog = std::vector<std::string>;

// What the reads of a recording object give back.
struct RecordedAnswers {
  Variant response_body;
  Variant response_headers;  // GetAllResponseHeaders
  Variant status;
};

class RecordingObject final : public AutomationObject {
 public:
  RecordingObject(std::shared_ptr<CallLog> log, RecordedAnswers answers)
      : log_(std::move(log)), answers_(std::move(answers)) {}
  ~RecordingObject() override { log_->push_back("release"); }

  Variant invoke(std::string_view member, InvokeKind kind,
                 std::span<const Variant> args) noexcept override {
    std::string entry;
    if (kind == InvokeKind::method) {
      entry = std::string(member) + "(";
      for (std::size_t i = 0; i < args.size(); ++i) entry += (i ? ", " : "") + describe(args[i]);
      entry += ")";
    } else {
      const std::size_t indexes =
          kind == InvokeKind::property_put && !args.empty() ? args.size() - 1 : args.size();
      entry = (kind == InvokeKind::property_get ? "get " : "put ") + std::string(member);
      if (indexes > 0) {
        entry += "[";
        for (std::size_t i = 0; i < indexes; ++i) entry += (i ? ", " : "") + describe(args[i]);
        entry += "]";
      }
      if (kind == InvokeKind::property_put && !args.empty()) entry += " = " + describe(args.back());
    }
    log_->push_back(entry);
    if (same_member_name(member, "ResponseBody")) return answers_.response_body;
    if (same_member_name(member, "GetAllResponseHeaders")) return answers_.response_headers;
    if (same_member_name(member, "Status")) return answers_.status;
    return {};
  }

 private:
  std::shared_ptr<CallLog> log_;
  RecordedAnswers answers_;
};

// A platform whose objects record into log. Keep it alive while platform()
// is in use.
struct RecordingPlatform {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  RecordedAnswers answers;
  bool creation_fails = false;
  bool apartment_refused = false;  // enter_apartment gives false

  AutomationPlatform platform() {
    return AutomationPlatform{
        [this](std::string_view prog_id) -> ObjectHandle {
          log->push_back("create " + std::string(prog_id));
          if (creation_fails) return nullptr;
          return std::make_shared<RecordingObject>(log, answers);
        },
        [this] {
          log->push_back("enter apartment");
          return !apartment_refused;
        },
        [this] { log->push_back("leave apartment"); },
    };
  }
};

}  // namespace fuelcard::web_tests
