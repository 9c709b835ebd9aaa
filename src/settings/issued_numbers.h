// What a station has issued of its counting serial numbers, as a few ranges per text head,
// kept in the settings file's section "Issued" beside the count.
//
// A serial text is a prefix followed by hex digits, 16 units in all, so one text can come
// from two prefixes: "KV0" + 5 and "KV" + 5 both give "KV00000000000005". Numbers are
// therefore kept by the text they make: the head is the text without its trailing run of
// upper-case hex digits, the number that run read as hex. Two counts that give the same
// text give the same head and number.
//
// The ranges are bounded: adjacent and overlapping ones merge, and past kMaxRanges for one
// head the two closest merge over the gap between them. Merging only ever adds numbers, so
// the record may name numbers that were never issued, never the reverse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

class IniFile;

inline constexpr std::u16string_view kIssuedSection = u"Issued";

class IssuedNumbers {
  public:
    static constexpr size_t kMaxRanges = 16;

    struct Range {
        uint64_t Low = 0;
        uint64_t High = 0;
        bool operator==(const Range&) const = default;
    };
    // The numbers of one head, in ascending order, neither overlapping nor adjacent.
    struct Head {
        std::u16string Text;
        std::vector<Range> Ranges;
        std::u16string Key;  // the key it was read from; empty: not in the file yet
        bool operator==(const Head& other) const {
            return Text == other.Text && Ranges == other.Ranges;
        }
    };
    // What a range of a count holds of the record, in the count's own numbers.
    struct Overlap {
        uint64_t Count = 0;  // saturates at the top of uint64_t
        uint64_t Low = 0;
        uint64_t High = 0;
    };

    // Numbers `low`..`high` (either order) of the count with `prefix`. Numbers whose
    // digits do not fit behind the prefix make no text and are left out.
    void Add(std::u16string_view prefix, uint64_t low, uint64_t high);
    void Add(const IssuedNumbers& other);
    bool Contains(std::u16string_view prefix, uint64_t number) const;
    // The recorded numbers among `low`..`high` (either order) of the count with `prefix`:
    // how many, the lowest and the highest; none when there are none.
    std::optional<Overlap> Within(std::u16string_view prefix, uint64_t low, uint64_t high) const;

    const std::vector<Head>& Heads() const { return Entries; }
    bool Empty() const { return Entries.empty(); }
    // Keys of the section whose value could not be read (edited by hand): what they held
    // is unknown, so no counting number should be issued until they are mended.
    const std::vector<std::u16string>& Unreadable() const { return UnreadableKeys; }
    bool operator==(const IssuedNumbers& other) const { return Entries == other.Entries; }

    // The section's keys, whatever their names, in file order. Heads keep the order of
    // their first appearance and the key they came from.
    static IssuedNumbers Read(const IniFile& ini);
    // Writes one key per head, its ranges as texts: "LOW-HIGH,LOW-HIGH". A head read from
    // the file keeps its key; a new one takes the lowest number no key of the section
    // uses ("1", "2", ...). Unreadable keys are left as they are. False when the file
    // document refused a key.
    bool Write(IniFile& ini) const;

  private:
    void AddCanonical(std::u16string head, uint64_t low, uint64_t high, std::u16string key = {});

    std::vector<Head> Entries;
    std::vector<std::u16string> UnreadableKeys;
};

}  // namespace kova
