// The page's files (tools/kova-line/web), built into the program (serve_assets.cpp is
// generated from the folder at build time): the page needs nothing from elsewhere.
#pragma once

#include <cstddef>
#include <string_view>

namespace kova::serve {

struct Asset {
    std::string_view Name;  // the file's name in web/
    std::string_view Bytes;
};

// The file of that name, or null.
const Asset* FindAsset(std::string_view name);

}  // namespace kova::serve
