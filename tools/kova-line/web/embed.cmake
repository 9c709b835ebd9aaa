# Writes OUT, a C++ file holding every file given in FILES (paths joined by |) as bytes, with
# kova::serve::FindAsset to look one up by name. Run at build time (cmake -P).
string(REPLACE "|" ";" FILES "${FILES}")
set(body "")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexLength)
  math(EXPR size "${hexLength} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char kFile${index}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", {kFile${index}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from tools/kova-line/web by embed.cmake: do not edit.
#include \"serve_assets.h\"

namespace kova::serve {
namespace {
${body}
const Asset kAssets[] = {
${table}};
}  // namespace

const Asset* FindAsset(std::string_view name) {
    for (const Asset& asset : kAssets) {
        if (asset.Name == name) return &asset;
    }
    return nullptr;
}

}  // namespace kova::serve
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
