// The push-test command over the watcher's own settings.
#include "push_test_command.h"

#include "cli/options.h"
#include "platform/platform.h"
#include "sinks/push/push_request.h"
#include "sinks/push/push_test.h"
#include "web/automation.h"

namespace fuelcard::watch {

int run_push_test(const std::vector<std::string>& args, const std::string& version) {
  // The settings as a watch would read them, so a target tested is the target used.
  std::vector<std::string> settings_args{args.front()};
  settings_args.insert(settings_args.end(), args.begin() + 2, args.end());
  const ParsedCommandLine parsed =
      parse_command_line(settings_args, surroundings_of_this_process(), version);
  if (!parsed.settings) {
    const Stream stream = parsed.message_to_stdout ? Stream::out : Stream::err;
    OutputCharset charset(stream);
    write_stream(stream, charset.encode(parsed.message));
    return parsed.exit_code;
  }
  fuelcard::init_web_platform();
  const PushTestReport report = push_test(parsed.settings->push_targets, push_platform());
  std::string text;
  for (const std::string& line : report.lines) text += line + "\n";
  OutputCharset charset(Stream::out);
  write_stream(Stream::out, charset.encode(text));
  return report.all_delivered ? 0 : 1;
}

}  // namespace fuelcard::watch
