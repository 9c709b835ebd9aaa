/*
 * Turns the raw bytes of a list file into its serial texts, or into the first problem met with its
 * line number. ParseSerialList cuts off one line at a time, asks Refusal about its characters and
 * length, then looks it up among the lines already accepted. The first line that fails ends the
 * parse, so a caller gets the whole list or none of it. Shown quotes the offending text for the
 * message, and DescribeProblem puts the file name and line in front.
 */
#include "line/serial_list.h"

#include <cstdio>
#include <unordered_map>

namespace kova::line {

namespace {

// The text as a message shows it: printable ASCII as it is, anything else as \xNN.
std::string Shown(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a byte such as 0xE9 is negative and would print as FFFFFFE9
        // instead of E9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
            out += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            out += escaped;
        }
    }
    return out + "\"";
}

// Why the text cannot be written the same on every station; empty when it can.
std::string Refusal(std::string_view text) {
    if (text.empty()) return "the line is blank: every line holds one serial text";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tested ahead of the range check, which would also catch 0x20 but with the less helpful
        // message.
        if (byte == ' ') {
            return Shown(text) + " has a space: a serial text is printable ASCII without spaces";
        }
        if (byte < 0x21 || byte > 0x7E) {
            return Shown(text) +
                   " has a character other than printable ASCII: the drive gets the text through"
                   " the station's code page, where only printable ASCII is the same everywhere";
        }
    }
    // By now every byte is known to be ASCII, so size() is a true character count.
    if (text.size() > kMaxListText) {
        return Shown(text) + " is " + std::to_string(text.size()) +
               " characters long; the configuration block holds at most " +
               std::to_string(kMaxListText);
    }
    return {};
}

}  // namespace

std::optional<std::vector<std::string>> ParseSerialList(std::string_view bytes,
                                                        SerialListProblem& problem) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    if (bytes.substr(0, kBom.size()) == kBom) bytes.remove_prefix(kBom.size());
    std::vector<std::string> texts;
    // The keys are views into the caller's buffer; remove_prefix moves only the view, so they stay
    // valid throughout the loop.
    std::unordered_map<std::string_view, size_t> firstLine;
    size_t line = 0;
    while (!bytes.empty()) {
        ++line;
        const size_t end = bytes.find('\n');
        std::string_view text = bytes.substr(0, end);
        bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        std::string why = Refusal(text);
        if (why.empty()) {
            // emplace leaves an existing entry alone, so at->second is still the line of the first
            // occurrence.
            const auto [at, fresh] = firstLine.emplace(text, line);
            if (!fresh) {
                why = Shown(text) + " is in the list twice (first at line " +
                      std::to_string(at->second) + ")";
            }
        }
        if (!why.empty()) {
            problem = {line, std::move(why)};
            return std::nullopt;
        }
        texts.emplace_back(text);
    }
    if (texts.empty()) {
        problem = {0, "the list is empty"};
        return std::nullopt;
    }
    return texts;
}

std::string DescribeProblem(std::string_view file, const SerialListProblem& problem) {
    std::string out(file);
    if (problem.Line != 0) out += ":" + std::to_string(problem.Line);
    return out + ": " + problem.Message;
}

}  // namespace kova::line
