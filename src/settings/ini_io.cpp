#include "settings/ini_io.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <system_error>

#include "platform/durable_file.h"
#include "settings/hex_number.h"

namespace kova {
namespace fs = std::filesystem;
namespace {

constexpr size_t kTemporarySaltDigits = 16;

fs::path TemporaryPathBeside(const fs::path& target) {
    // Unique enough for a file that lives a few milliseconds: the clock, a per-process
    // counter and the address of a stack object (differs between processes with ASLR).
    static std::atomic<uint64_t> counter{0};
    const int marker = 0;
    const uint64_t salt =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) << 48) ^ (reinterpret_cast<uintptr_t>(&marker) << 16);
    fs::path temp = target;
    temp += u".";
    temp += FormatHex64(salt, kTemporarySaltDigits);
    temp += u".tmp";
    return temp;
}

}  // namespace

ReadResult ReadWholeFile(const fs::path& path, std::string& bytes) {
    bytes.clear();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) return ReadResult::Missing;
    if (ec || status.type() != fs::file_type::regular) return ReadResult::Failed;

    std::ifstream in(path, std::ios::binary);
    if (!in) return ReadResult::Failed;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        bytes.clear();
        return ReadResult::Failed;
    }
    return ReadResult::Read;
}

bool ReplaceFileAtomically(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    const bool exists = status.type() != fs::file_type::not_found;
    if (exists) {
        if (ec || status.type() != fs::file_type::regular) return false;
        // Windows refuses to replace a read-only file; do the same everywhere (it also
        // keeps the check working for a superuser on Linux).
        if ((status.permissions() & fs::perms::owner_write) == fs::perms::none) return false;
    }

    fs::path temp = TemporaryPathBeside(path);
    for (int attempt = 0;
         attempt < 8 && fs::symlink_status(temp, ec).type() != fs::file_type::not_found;
         ++attempt) {
        temp = TemporaryPathBeside(path);
    }

    // The new text is on the disk before the rename publishes it, and the rename is on the
    // disk before we return: a power cut leaves the old file or the new one, never an empty
    // one, and never a file behind a serial number already issued (src/platform/durable_file).
    if (!WriteNewFileDurably(temp, bytes)) return false;
    if (exists) fs::permissions(temp, status.permissions(), ec);  // keep the file's mode
    if (!RenameDurably(temp, path)) {
        fs::remove(temp, ec);
        return false;
    }
    return true;
}

size_t RemoveLeftoverTemporaryFiles(const fs::path& path) {
    const std::u16string prefix = path.filename().u16string() + u".";
    const std::u16string_view suffix = u".tmp";
    if (prefix.size() == 1) return 0;
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const auto isOurs = [&](const std::u16string& name) {
        if (name.size() != prefix.size() + kTemporarySaltDigits + suffix.size()) return false;
        if (name.compare(0, prefix.size(), prefix) != 0) return false;
        if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
        for (size_t i = prefix.size(); i < prefix.size() + kTemporarySaltDigits; ++i) {
            const char16_t c = name[i];
            if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) return false;
        }
        return true;
    };
    size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError) || !isOurs(it->path().filename().u16string())) {
            continue;
        }
        std::error_code removeError;
        if (fs::remove(it->path(), removeError)) ++removed;
    }
    return removed;
}

}  // namespace kova
