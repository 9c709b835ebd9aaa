// Volume label rules of the simulated file systems.
#include "platform/sim/sim_line.h"

namespace kova::sim {

std::string_view ToString(FileSystem fs) {
    switch (fs) {
        case FileSystem::Fat:
            return "FAT";
        case FileSystem::Fat32:
            return "FAT32";
        case FileSystem::ExFat:
            return "exFAT";
        case FileSystem::Ntfs:
            return "NTFS";
    }
    return "?";
}

std::optional<std::u16string> NormalizeLabel(FileSystem fs, std::u16string_view label) {
    std::u16string_view refused;
    size_t maxLength = 11;
    bool upper = false;
    switch (fs) {
        case FileSystem::Fat:
        case FileSystem::Fat32:
            refused = u"*?.,;:/\\|+=<>[]\"";
            upper = true;
            break;
        case FileSystem::ExFat:
            refused = u"*?/\\|:<>\"";
            break;
        case FileSystem::Ntfs:
            maxLength = 32;
            break;
    }
    if (label.size() > maxLength) return std::nullopt;
    std::u16string stored;
    for (char16_t c : label) {
        if (c < 0x20 || c == 0x7F || refused.find(c) != std::u16string_view::npos)
            return std::nullopt;
        stored.push_back(upper && c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c);
    }
    return stored;
}

}  // namespace kova::sim
