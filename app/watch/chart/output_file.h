// Writes the chart to the file --output names, and only ever to a regular
// file. A new file or a regular one is replaced whole: a temporary file in the
// output's own folder, renamed over it once all is written, so a reader never
// sees half a chart. A symbolic link to a regular file is written through in
// place, as most tools do, and stays a link. Anything else that exists (a
// named pipe, a device, a directory, a socket, a link to one of them or to
// nothing) is refused untouched, and nothing is made outside the output's
// own folder.
//
// Threading: plain functions; any thread (POSIX).
#pragma once

#include <string>
#include <string_view>

namespace fuelcard {

enum class OutputKind {
  new_file,              // nothing there yet (or it cannot be looked at: writing will say why)
  regular_file,          // replaced by a rename
  link_to_regular_file,  // written through the link
  refused,
};

struct OutputPlace {
  OutputKind kind = OutputKind::new_file;
  std::string refusal;  // when refused: "is a directory, not a regular file" and the like
};

// What is at `path` now, as far as writing the chart goes.
OutputPlace examine_output(const std::string& path);

// Writes `bytes` to `path` as examine_output finds it at that moment. Returns
// an error text naming the path, empty on success; on failure an existing
// file is as it was, except a link's target written through, which may be
// cut short.
std::string write_output_file(const std::string& path, std::string_view bytes);

}  // namespace fuelcard
