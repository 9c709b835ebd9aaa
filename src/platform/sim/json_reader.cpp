#include "platform/sim/json_reader.h"

#include <exception>
#include <vector>

namespace kova::sim {
namespace {

using nlohmann::json;

// Builds the document from the parser's events (the parser itself does not recurse),
// keeping the path to the value being read for messages.
class Builder {
  public:
    explicit Builder(size_t maxDepth) : MaxDepth(maxDepth) {}

    bool null() { return Put(nullptr); }
    bool boolean(bool value) { return Put(value); }
    bool number_integer(json::number_integer_t value) { return Put(value); }
    bool number_unsigned(json::number_unsigned_t value) { return Put(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return Put(value); }
    bool string(json::string_t& value) { return Put(std::move(value)); }
    bool binary(json::binary_t& value) { return Put(json::binary(std::move(value))); }
    bool start_object(std::size_t) { return Open(json::object()); }
    bool start_array(std::size_t) { return Open(json::array()); }
    bool key(json::string_t& key) {
        Frames.back().key = std::move(key);
        return true;
    }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool parse_error(std::size_t position, const std::string& token, const json::exception& e) {
        if (e.id == 406) {  // out_of_range: a number beyond what a double holds
            Fail("number out of range (" + token + ")");
        } else {
            Result.syntax = true;
            Result.byte = position;
            std::string what = e.what();
            // nlohmann prefixes "[json.exception.parse_error.101] parse error at line L, column C:
            // ".
            if (auto p = what.find("syntax error"); p != std::string::npos) what = what.substr(p);
            Result.error = what;
        }
        return false;
    }

    JsonRead Take() {
        if (Result.ok()) Result.doc = std::move(Root);
        return std::move(Result);
    }

  private:
    struct Frame {
        json* node;
        std::string key;  // objects: the key whose value is being read
    };

    // Where the next value goes.
    std::string Pointer() const {
        std::string out;
        for (size_t i = 0; i < Frames.size(); ++i) {
            const Frame& f = Frames[i];
            out += '/';
            if (f.node->is_object()) {
                out += PointerToken(f.key);
            } else {
                // An open container below this one is its last element already.
                const size_t size = f.node->size();
                out += std::to_string(i + 1 < Frames.size() ? size - 1 : size);
            }
        }
        return out;
    }

    void Fail(std::string what) {
        Result.pointer = Pointer();
        Result.error = std::move(what);
    }

    json* Put(json value) {
        if (Frames.empty()) {
            Root = std::move(value);
            return &Root;
        }
        Frame& top = Frames.back();
        if (top.node->is_array()) {
            top.node->push_back(std::move(value));
            return &top.node->back();
        }
        json& slot = (*top.node)[top.key];
        slot = std::move(value);
        return &slot;
    }

    bool Open(json container) {
        if (Frames.size() >= MaxDepth) {
            Fail("nested deeper than " + std::to_string(MaxDepth) + " levels");
            return false;
        }
        Frames.push_back({Put(std::move(container)), {}});
        return true;
    }

    bool Close() {
        Frames.pop_back();
        return true;
    }

    size_t MaxDepth;
    json Root;
    std::vector<Frame> Frames;
    JsonRead Result;
};

}  // namespace

JsonRead ReadJson(std::string_view text, size_t maxDepth) {
    Builder builder(maxDepth);
    try {
        json::sax_parse(text.begin(), text.end(), &builder);
    } catch (const std::exception& e) {
        JsonRead out;
        out.error = e.what();
        return out;
    }
    return builder.Take();
}

std::string PointerToken(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace kova::sim
