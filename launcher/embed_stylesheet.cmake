# Turns launcher/stylesheet.css into a C++ source that holds its bytes as builtin_stylesheet.
# The stylesheet is served without line breaks, so the line breaks that keep the file readable
# (one rule per line) are left out. Run as: cmake -DINPUT=... -DOUTPUT=... -P embed_stylesheet.cmake

file(READ ${INPUT} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REPLACE "0x0a," "" bytes "${bytes}")
string(REPLACE "0x0d," "" bytes "${bytes}")
string(LENGTH "${bytes}" text_length)
math(EXPR length "${text_length} / 5")
# Sixteen bytes a line keeps the generated file readable.
string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line_pattern)
string(REGEX REPLACE "(${line_pattern})" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT}.tmp
  "// Generated from launcher/stylesheet.css by launcher/embed_stylesheet.cmake; do not edit.\n"
  "#include \"launcher/launcher.h\"\n\n"
  "extern const char builtin_stylesheet[] = {\n${bytes}0x00};\n"
  "extern const int builtin_stylesheet_length = ${length};\n")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
