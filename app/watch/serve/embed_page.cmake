# Turns the page's files into a C++ source at build time:
#   cmake -DOUTPUT=page_files.cpp -DBASE=dir -DFILES="a;b" -P embed_page.cmake
# Each file becomes a byte array and a row {"/name", bytes}; the server takes
# its content type from the name.
file(WRITE "${OUTPUT}.tmp"
     "// Generated from serve/page/ by embed_page.cmake; do not edit.\n"
     "#include \"serve/page_files.h\"\n\n"
     "namespace fuelcard::watch::serve {\nnamespace {\n\n")
set(rows "")
set(index 0)
foreach(name IN LISTS FILES)
  file(READ "${BASE}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  # Two hex digits a byte, sixteen bytes a line.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('[^']+',){16})" "\\1\n" bytes "${bytes}")
  file(APPEND "${OUTPUT}.tmp" "constexpr char file_${index}[] = {\n${bytes}'\\0'};\n\n")
  string(APPEND rows "    {\"/${name}\", std::string_view(file_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(APPEND "${OUTPUT}.tmp"
     "}  // namespace\n\n"
     "std::span<const PageFile> page_files() {\n"
     "  static constexpr PageFile files[] = {\n${rows}  };\n"
     "  return files;\n}\n\n"
     "}  // namespace fuelcard::watch::serve\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
