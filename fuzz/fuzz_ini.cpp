// Feeds arbitrary bytes to the INI reader and writer. Beyond "no crash", it checks the
// promises the settings rely on: an untouched document is written back byte for byte, a
// value that was set reads back as set, and the record of issued serial numbers read from
// it reads back the same once written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/utf.h"
#include "platform/platform.h"
#include "settings/ini_file.h"
#include "settings/issued_numbers.h"
#include "settings/settings_file.h"

namespace {

// Reads back what a value set from `value` must read as: cut at CR, LF or NUL.
std::u16string Expected(std::u16string_view value) {
    const size_t cut = value.find_first_of(std::u16string_view(u"\r\n\0", 3));
    return std::u16string(value.substr(0, cut));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kova::Platform platform;  // UTF-8 code page
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    kova::IniFile ini = kova::IniFile::Parse(platform, bytes);
    const bool utf16 = ini.Encoding() == kova::IniEncoding::Utf16LeBom ||
                       ini.Encoding() == kova::IniEncoding::Utf16BeBom;
    if (!(utf16 && size % 2 != 0) && ini.Serialize(platform) != bytes) std::abort();

    for (const std::u16string_view key : {u"StartSN", u"Product", u"BlkAddrPage", u"WriteInfo"}) {
        (void)ini.GetString(kova::kSettingsSection, key, u"default");
        (void)ini.GetInt(kova::kSettingsSection, key, 128);
    }
    (void)kova::SettingsPathFromModulePath(kova::Utf8ToUtf16(bytes.substr(0, 300)));

    const kova::IssuedNumbers issued = kova::IssuedNumbers::Read(ini);
    kova::IniFile rewritten = ini;
    if (issued.Write(rewritten)) {
        const kova::IniFile again = kova::IniFile::Parse(platform, rewritten.Serialize(platform));
        if (!(kova::IssuedNumbers::Read(again) == issued)) std::abort();
    }

    // The value to set: the first bytes of the input, decoded.
    const std::u16string value = kova::Utf8ToUtf16(bytes.substr(0, 64));
    if (!ini.Set(kova::kSettingsSection, u"Product", value)) std::abort();
    const kova::IniFile reread = kova::IniFile::Parse(platform, ini.Serialize(platform));
    if (reread.Find(kova::kSettingsSection, u"Product") != Expected(value)) std::abort();
    return 0;
}
