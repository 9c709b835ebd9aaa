// The serial desk alone: the count a form pull must not roll back, row order for drives
// written side by side, a station refused by the line, and the form never waiting for a
// stalled settings file.
#include "run/serial_desk.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace kova {
namespace {

using namespace std::chrono_literals;

// A folder of its own for the settings file the reservation writes.
class ScratchFolder {
  public:
    ScratchFolder() {
        static std::atomic<int> counter{0};
        Dir = std::filesystem::temp_directory_path() /
              ("kova_desk_" +
               std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
               std::to_string(counter++));
        std::filesystem::remove_all(Dir);
        std::filesystem::create_directories(Dir);
    }
    ~ScratchFolder() {
        std::error_code ec;
        std::filesystem::remove_all(Dir, ec);
    }
    std::u16string SettingsPath() const {
        const std::string path = (Dir / "KOVA.ini").string();
        return std::u16string(path.begin(), path.end());
    }

  private:
    std::filesystem::path Dir;
};

SettingsRecord Loaded(int32_t scheme, std::u16string prefix, std::u16string start,
                      std::u16string end) {
    SettingsRecord record;
    PutCount(record, SerialCount{scheme, std::move(prefix), std::move(start), std::move(end)});
    return record;
}

struct DeskFixture : ::testing::Test {
    Platform ThePlatform;
    ScratchFolder Folder;
    // No window: every wait blocks the drawing thread.
    SerialDesk Desk{ThePlatform, [] {}, {}};
};

TEST_F(DeskFixture, AStepSinceTheLastPushSurvivesAPullButAnOperatorEditWins) {
    Desk.Start(Folder.SettingsPath(),
               Loaded(kSerialAscending, u"SN", u"0000000000000010", u"0000000000000FFF"));
    EXPECT_EQ(Desk.ToForm().Next, u"0000000000000010");

    // A worker draws 10 and 11 while the form still shows 10.
    EXPECT_EQ(Desk.Draw().Text, u"SN00000000000010");
    EXPECT_EQ(Desk.Draw().Text, u"SN00000000000011");
    SerialCount pulled = Desk.FormBase();
    pulled.Prefix = u"AB";  // the rest of the group is taken as it stands on the form
    Desk.FromForm(pulled);
    EXPECT_EQ(Desk.Count(),
              (SerialCount{kSerialAscending, u"AB", u"0000000000000012", u"0000000000000FFF"}));

    // The operator types a new first number: that one is drawn next.
    pulled.Next = u"100";
    Desk.FromForm(pulled);
    EXPECT_EQ(Desk.Count().Next, u"100");
    EXPECT_EQ(Desk.Draw().Text, u"AB00000000000100");

    // The form still says "100": a later pull does not hand 100 out again.
    Desk.FromForm(pulled);
    EXPECT_EQ(Desk.Count().Next, u"0000000000000101");
    EXPECT_EQ(Desk.Draw().Text, u"AB00000000000101");
}

TEST_F(DeskFixture, AYesCoversOnlyTheNumbersItWasAskedAbout) {
    // 1..3 were issued before; the count stands at 10. The operator retypes First 1 and is
    // asked about 1..3; a drive draws 10 while the question is up. The yes for three
    // numbers must not cover the fourth: the pull asks again, and only a yes to all four
    // takes it.
    IssuedNumbers issued;
    issued.Add(u"SN", 1, 3);
    Desk.Start(Folder.SettingsPath(),
               Loaded(kSerialAscending, u"SN", u"0000000000000010", u"00000000000000FF"), {},
               issued);
    const std::u16string shown = Desk.ToForm().Next;
    SerialCount pulled = Desk.FormBase();
    pulled.Next = u"1";
    const auto asked = Desk.Repeats(pulled, shown);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->Numbers.Count, 3u);
    EXPECT_FALSE(Desk.FromForm(pulled, shown, SerialDesk::Answer::NotAsked, std::nullopt));

    EXPECT_EQ(Desk.Draw().Text, u"SN00000000000010");
    EXPECT_FALSE(Desk.FromForm(pulled, shown, SerialDesk::Answer::Yes, asked->Numbers));
    EXPECT_EQ(Desk.Count().Next, u"0000000000000011");  // nothing taken
    const auto again = Desk.Repeats(pulled, shown);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Numbers.Count, 4u);
    EXPECT_EQ(again->Numbers.High, 0x10u);
    ASSERT_TRUE(Desk.FromForm(pulled, shown, SerialDesk::Answer::Yes, again->Numbers));
    EXPECT_EQ(Desk.Draw().Text, u"SN00000000000001");
    // The same form pulled again (the form was given "1" last): nothing to ask.
    EXPECT_FALSE(Desk.Repeats(pulled, Desk.FormBase().Next));
}

TEST_F(DeskFixture, DrivesSideBySideDrawInRowOrderWhateverOrderTheyAsk) {
    Desk.Start(Folder.SettingsPath(),
               Loaded(kSerialAscending, u"", u"0000000000000001", u"00000000000000FF"));
    // Row 2 ends before its serial step; rows below it must still get their turn.
    constexpr size_t kRows = 6;
    constexpr size_t kSkipped = 2;
    SerialTurnstile order(kRows);
    struct : RunView {
        void SerialNumberDrawn() override {}
        void ShowStatus(const DriveItemData&, DriveStatus) override {}
    } View;
    std::vector<std::u16string> drawn(kRows);
    std::vector<std::thread> drives;
    for (size_t n = kRows; n-- > 0;) {  // the last row asks first
        drives.emplace_back([&, n] {
            if (n == kSkipped) {
                std::this_thread::sleep_for(20ms);
                order.Pass(n);
                return;
            }
            DeskHost host(Desk, View, &order, n);
            drawn[n] = host.DrawSerialNumber().Text;
        });
    }
    for (std::thread& drive : drives) drive.join();
    const std::vector<std::u16string> expected = {
        u"0000000000000001", u"0000000000000002", u"",
        u"0000000000000003", u"0000000000000004", u"0000000000000005"};
    EXPECT_EQ(drawn, expected);
}

// What each scheme draws when the count cannot be trusted, and what the desk says before the
// draw: a refusal it knows from the settings alone refuses the drive before anything is written
// to it (a write sequence asks first); one it learns only by trying (the settings file that
// cannot be written) comes at the draw.
TEST(SerialDeskRefusals, WhatEachSchemeDrawsWhenTheCountCannotBeTrusted) {
    constexpr std::optional<DriveStatus> kNone;
    struct Case {
        const char* name;
        bool lineRefused;  // else: no settings file to keep ahead of the count
        int32_t scheme;
        std::u16string_view text;
        DriveStatus refusal;
        std::optional<DriveStatus> ahead;  // what RefusedAhead says before any draw
        bool allowFixed = false;           // [Line] AllowFixed=1
        std::optional<DriveStatus> held =
            std::nullopt;  // HoldSerials (a [Line] section that cannot be read)
    };
    const Case cases[] = {
        {"line refused, ascending", true, kSerialAscending, u"", DriveStatus::LineRefused,
         DriveStatus::LineRefused},
        {"line refused, reduced", true, kSerialReduced, u"", DriveStatus::LineRefused,
         DriveStatus::LineRefused},
        {"line refused, auto", true, kSerialAuto, u"", DriveStatus::LineRefused,
         DriveStatus::LineRefused},
        // One text on every drive breaks the line's promise unless the engineer allows it.
        {"line refused, fixed", true, kSerialFixed, u"", DriveStatus::FixedRefused,
         DriveStatus::FixedRefused},
        {"line refused, fixed allowed", true, kSerialFixed, u"SN00000000000000", {}, kNone, true},
        {"line refused, not set", true, kSerialNotSet, u"                ", {}, kNone},
        {"no file, ascending", false, kSerialAscending, u"", DriveStatus::SerialNotSaved, kNone},
        {"no file, reduced", false, kSerialReduced, u"", DriveStatus::SerialNotSaved, kNone},
        {"no file, fixed", false, kSerialFixed, u"SN00000000000000", {}, kNone},
        // A scheme outside the list (from a hand-edited file) writes no serial at all.
        {"no scheme", false, 7, u"", DriveStatus::SchemeNotChosen, DriveStatus::SchemeNotChosen},
        {"no scheme, on a refused line", true, -1, u"", DriveStatus::SchemeNotChosen,
         DriveStatus::SchemeNotChosen},
        {"held, fixed", false, kSerialFixed, u"", DriveStatus::LineUnreadable,
         DriveStatus::LineUnreadable, false, DriveStatus::LineUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Platform platform;
        SerialDesk desk(platform, [] {}, {});
        SerialDesk::LineRules rules;
        rules.AllowFixed = c.allowFixed;
        desk.SetLineRules(rules);
        if (c.lineRefused) desk.RefuseLine();
        if (c.held) desk.HoldSerials(*c.held);
        // With a line refused the file is never asked; without one there is none to ask.
        // The bound is the number itself: either way of counting may issue it.
        desk.Start(u"", Loaded(c.scheme, u"SN", u"0000000000000010", u"0000000000000010"));
        EXPECT_EQ(desk.RefusedAhead(), c.ahead);
        const SerialDesk::SerialDraw draw = desk.Draw();
        EXPECT_EQ(draw.Text, c.text);
        if (c.text.empty()) {
            EXPECT_EQ(draw.Refusal, c.refusal);
        }
        EXPECT_EQ(desk.Count().Next, u"0000000000000010");  // nothing issued, nothing stepped
    }
}

TEST(SerialDeskStall, TheFormIsAnsweredWhileADrawWaitsForTheSettingsFile) {
    Platform platform;
    ScratchFolder folder;
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool arrived = false;
    bool open = false;
    SerialDesk desk(platform, [] {}, {});
    desk.Start(folder.SettingsPath(),
               Loaded(kSerialAscending, u"", u"0000000000000001", u"00000000000000FF"), [&] {
                   std::unique_lock gate(gateLock);
                   arrived = true;
                   gateChanged.notify_all();
                   gateChanged.wait(gate, [&] { return open; });
               });
    std::future<SerialDesk::SerialDraw> draw =
        std::async(std::launch::async, [&] { return desk.Draw(); });
    {
        std::unique_lock gate(gateLock);
        ASSERT_TRUE(gateChanged.wait_for(gate, 10s, [&] { return arrived; }));
    }
    // The draw is held by the file; the form's calls must not be.
    std::future<void> form = std::async(std::launch::async, [&] {
        SerialCount pulled = desk.FormBase();
        desk.FromForm(pulled);
        desk.ToForm();
        desk.Count();
    });
    EXPECT_EQ(form.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(draw.wait_for(50ms), std::future_status::timeout);
    {
        std::lock_guard gate(gateLock);
        open = true;
        gateChanged.notify_all();
    }
    EXPECT_EQ(draw.get().Text, u"0000000000000001");
    form.wait();
}

}  // namespace
}  // namespace kova
