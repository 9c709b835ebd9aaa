// Helpers shared by the settings tests: a scratch folder per test and a platform whose
// 8-bit code page is Latin-1, like a Western Windows station.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kova::test {

inline const Platform kUtf8Platform;  // the null backend: code page UTF-8

class Latin1Platform : public Platform {
  public:
    std::string WideToAnsi(std::u16string_view text) const override {
        std::string out;
        for (const char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
        return out;
    }
    std::u16string AnsiToWide(std::string_view text) const override {
        std::u16string out;
        for (const char c : text) out.push_back(static_cast<uint8_t>(c));
        return out;
    }
};

class ScratchFolder {
  public:
    ScratchFolder() {
        std::random_device device;
        path_ = std::filesystem::temp_directory_path() /
                ("kova-settings-" + std::to_string(device()) + "-" + std::to_string(device()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ec;
        // Undo read-only marks so that the folder can go.
        for (auto& entry : std::filesystem::recursive_directory_iterator(path_, ec)) {
            std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const char* name) const { return path_ / name; }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (auto& entry : std::filesystem::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

  private:
    std::filesystem::path path_;
};

inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// UTF-16 LE bytes with a BOM, as Windows writes a Unicode INI file.
inline std::string Utf16LeFile(std::u16string_view text) {
    std::string out = "\xFF\xFE";
    for (const char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// Readable form of a UTF-16 text for assertion messages.
inline std::string Narrow(std::u16string_view text) {
    std::string out;
    for (const char16_t c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\u" + std::to_string(static_cast<unsigned>(c));
        }
    }
    return out;
}

}  // namespace kova::test
