// A counting range retyped over numbers this station issued already: the dialog asks the
// operator once, and issues them again only on a yes; the record of what was issued
// survives a close and a kill in the settings file.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>

#include "app/control_ids.h"
#include "app/strings.h"
#include "core_fixture.h"

namespace kova::test {
namespace {

sim::LineSpec RepeatLine() {
    return Station()
        .Device({1, 1}, sim::MakeDrive("A", 1, u"E"))
        .Device({1, 2}, sim::MakeDrive("B", 2, u"F"))
        .Device({1, 3}, sim::MakeDrive("C", 3, u"G"))
        .Build();
}

struct RepeatStation {
    std::unique_ptr<sim::SimLine> Line;
    std::unique_ptr<HeadlessApp> App;

    explicit RepeatStation(const ScratchDir& dir, std::vector<bool> answers = {},
                           Language language = Language::English) {
        Line = std::make_unique<sim::SimLine>(RepeatLine());
        HeadlessApp::Options options = AppOptions(dir, 2, language);
        options.Answers = std::move(answers);
        App = std::make_unique<HeadlessApp>(*Line, options);
        EXPECT_TRUE(App->WaitIdle());
    }
    ~RepeatStation() { App->Close(); }
    void Run() {
        App->PressRun();
        EXPECT_TRUE(App->WaitIdle());
    }
    std::vector<std::string> Serials() {
        std::vector<std::string> serials;
        for (const auto& drive : Line->Snapshot().drives) serials.push_back(drive.fields.serial);
        return serials;
    }
    std::vector<std::u16string> Statuses() {
        std::vector<std::u16string> statuses;
        for (const auto& row : App->Rows()) statuses.push_back(row.Status);
        return statuses;
    }
};

const char* kRepeatReduced = "WriteSN=1\nSerialType=2\nSerialNumber=KV\nStartSN=3\nEndSN=0\n";
const char* kRepeatAscending = "WriteSN=1\nSerialType=1\nSerialNumber=KV\nStartSN=1\nEndSN=FF\n";

std::u16string RepeatText(Language language, const std::u16string& count,
                          const std::u16string& first, const std::u16string& last) {
    std::u16string text(StringTableText(language, IDS_REPEAT_QUESTION));
    text.replace(text.find(u"%1"), 2, count);
    text.replace(text.find(u"%2"), 2, first);
    text.replace(text.find(u"%3"), 2, last);
    return text;
}

TEST(SerialRepeat, AReducedRangeRetypedBelowWhatWasIssuedIsIssuedAgainOnlyOnYes) {
    // Reduced from 3 down to 1 on three drives, then First 2, Last 1: both were issued.
    struct Case {
        const char* name;
        bool answer;
        Language language;
        std::vector<std::string> serials;  // what the drives hold after the second Run
        std::u16string first;              // the form's First after the question
        std::vector<std::u16string> statuses;
    };
    const std::u16string usedUp(StringTableText(Language::English, IDS_STATUS_SN_USED_UP));
    const std::u16string usedUpZh(StringTableText(Language::Chinese, IDS_STATUS_SN_USED_UP));
    const Case cases[] = {
        // No: First goes past the issued numbers, the range is used up, nothing repeats.
        {"no",
         false,
         Language::English,
         {"KV00000000000003", "KV00000000000002", "KV00000000000001"},
         u"0000000000000000",
         {usedUp, usedUp, usedUp}},
        {"no, in Chinese",
         false,
         Language::Chinese,
         {"KV00000000000003", "KV00000000000002", "KV00000000000001"},
         u"0000000000000000",
         {usedUpZh, usedUpZh, usedUpZh}},
        // Yes: 2 and 1 go out again, then the range is used up.
        {"yes",
         true,
         Language::English,
         {"KV00000000000002", "KV00000000000001", "KV00000000000001"},
         u"0000000000000000",
         {u"OK", u"OK", usedUp}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.WriteIni(kRepeatReduced);
        RepeatStation station(dir, {c.answer}, c.language);
        station.Run();
        ASSERT_EQ(
            station.Serials(),
            (std::vector<std::string>{"KV00000000000003", "KV00000000000002", "KV00000000000001"}));
        EXPECT_TRUE(station.App->Questions().empty());

        station.App->TypeText(IDC_START_SN, u"2");
        station.App->TypeText(IDC_END_SN, u"1");
        station.Run();
        // One question for the change, not one per drive.
        EXPECT_EQ(station.App->Questions(),
                  std::vector<std::u16string>{
                      RepeatText(c.language, u"2", u"KV00000000000001", u"KV00000000000002")});
        EXPECT_EQ(station.Serials(), c.serials);
        EXPECT_EQ(station.Statuses(), c.statuses);
        EXPECT_EQ(station.App->ControlText(IDC_START_SN), c.first);
        if (!c.answer) {
            const std::vector<std::string> serials = station.Serials();
            EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()).size(), 3u);
        }
        // The same form pulled again asks nothing more.
        station.Run();
        EXPECT_EQ(station.App->Questions().size(), 1u);
    }
}

TEST(SerialRepeat, AnAscendingRangeAnsweredNoGoesOnPastTheIssuedNumbers) {
    ScratchDir dir;
    dir.WriteIni(kRepeatAscending);
    RepeatStation station(dir);  // every question answered no
    station.Run();
    station.App->TypeText(IDC_START_SN, u"2");
    station.Run();
    EXPECT_EQ(station.App->Questions(),
              std::vector<std::u16string>{
                  RepeatText(Language::English, u"2", u"KV00000000000002", u"KV00000000000003")});
    EXPECT_EQ(station.Serials(), (std::vector<std::string>{"KV00000000000004", "KV00000000000005",
                                                           "KV00000000000006"}));
    EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(3, u"OK"));
}

TEST(SerialRepeat, OnlyAPrefixThatGivesTheSameTextsAsks) {
    struct Case {
        const char* name;
        std::u16string prefix;
        bool asks;
        std::string firstSerial;  // the first drive's serial after the second Run
    };
    const Case cases[] = {
        {"another prefix: other texts", u"KW", false, "KW00000000000001"},
        // "KV0" + 1 is "KV00000000000001" again: the same text, so the same number.
        {"a prefix that ends in a digit of the old texts", u"KV0", true, "KV00000000000004"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.WriteIni(kRepeatAscending);
        RepeatStation station(dir);
        station.Run();
        station.App->TypeText(IDC_SERIAL_PREFIX, c.prefix);
        station.App->TypeText(IDC_START_SN, u"1");
        station.Run();
        EXPECT_EQ(station.App->Questions().size(), c.asks ? 1u : 0u);
        EXPECT_EQ(station.Serials().front(), c.firstSerial);
    }
}

TEST(SerialRepeat, WhatWasIssuedIsKnownAfterACloseAndAfterAKill) {
    struct Case {
        const char* name;
        bool kill;  // restart from the file as it stood before the close
    };
    for (const Case c : {Case{"close", false}, Case{"kill", true}}) {
        SCOPED_TRACE(c.name);
        ScratchDir first, second;
        first.WriteIni(kRepeatAscending);
        {
            RepeatStation station(first);
            station.Run();
            ASSERT_EQ(station.Serials().back(), "KV00000000000003");
            if (c.kill) std::filesystem::copy_file(first.IniPath(), second.IniPath());
        }
        if (!c.kill) {
            // The close keeps what was really issued, not the block reserved ahead.
            EXPECT_EQ(first.IniValue("1"), "KV00000000000001-KV00000000000003");
            std::filesystem::copy_file(first.IniPath(), second.IniPath());
        }
        RepeatStation restarted(second);
        restarted.App->TypeText(IDC_START_SN, u"1");
        restarted.Run();
        ASSERT_EQ(restarted.App->Questions().size(), 1u);
        // After a kill the record runs up to a block ahead: the question may name numbers
        // never issued, never fewer than were.
        if (!c.kill) {
            EXPECT_EQ(
                restarted.App->Questions()[0],
                RepeatText(Language::English, u"3", u"KV00000000000001", u"KV00000000000003"));
        }
        for (const std::string& serial : restarted.Serials()) {
            EXPECT_GT(serial, "KV00000000000003") << serial << " issued again";
        }
    }
}

TEST(SerialRepeat, AStartSnAmongIssuedNumbersInTheFileAsksAtTheFirstPull) {
    // The file was edited by hand: StartSN back among what its record says was issued.
    ScratchDir dir;
    dir.WriteIni(std::string(kRepeatAscending) + "[Issued]\n1=KV00000000000001-KV00000000000009\n");
    RepeatStation station(dir, {false});
    EXPECT_EQ(station.App->Questions(),
              std::vector<std::u16string>{
                  RepeatText(Language::English, u"9", u"KV00000000000001", u"KV00000000000009")});
    EXPECT_EQ(station.App->ControlText(IDC_START_SN), u"000000000000000A");
    station.Run();
    EXPECT_EQ(station.Serials().front(), "KV0000000000000A");
    EXPECT_EQ(station.App->Questions().size(), 1u);
}

TEST(SerialRepeat, ARecordThatCannotBeReadIssuesNoCountingNumberUntilMended) {
    struct Case {
        const char* name;
        int scheme;
        std::u16string status;
    };
    const Case cases[] = {
        {"Ascending", 1,
         std::u16string(StringTableText(Language::English, IDS_STATUS_SETTING_INVALID))},
        {"Fixed: no count, nothing to refuse", 0, u"OK"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        dir.WriteIni("WriteSN=1\nSerialType=" + std::to_string(c.scheme) +
                     "\nSerialNumber=KV\nStartSN=1\nEndSN=FF\n[Issued]\n1=KV0000000001-oops\n");
        {
            RepeatStation station(dir);
            station.Run();
            EXPECT_EQ(station.Statuses(), std::vector<std::u16string>(3, c.status));
        }
        EXPECT_EQ(dir.IniValue("1"), "KV0000000001-oops");  // left for the engineer
    }
}

TEST(SerialRepeat, WhileTheQuestionIsUpAScanWorkerKeepsWorking) {
    // The question of Run's pull stays up; a drive plugged just before has its arrival pass
    // meanwhile (its pull, its row, its attach are calls to the dialog thread). The pass
    // must end before the operator answers, and ask nothing itself.
    ScratchDir dir;
    dir.WriteIni(kRepeatAscending);
    sim::SimLine line(RepeatLine());
    std::mutex lock;
    std::condition_variable changed;
    int passes = 0;
    HeadlessApp::Options options = AppOptions(dir, 300);
    options.ArrivalPassEnded = [&] {
        std::lock_guard guard(lock);
        ++passes;
        changed.notify_all();
    };
    HeadlessApp app(line, options);
    ASSERT_TRUE(app.WaitIdle());
    app.PressRun();
    app.TypeText(IDC_START_SN, u"1");
    app.Window().HoldQuestions(true);
    const int passesBefore = [&] {
        std::lock_guard guard(lock);
        return passes;
    }();
    ASSERT_TRUE(line.Plug({1, 4}, sim::MakeDrive("D", 4, u"H")));
    app.DeviceChange(0x8000);  // its scan waits 300 ms before the pass
    auto run = std::async(std::launch::async, [&] { app.PressRun(); });
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(20),
                                     [&] { return passes > passesBefore; }));
    }
    EXPECT_EQ(app.Questions().size(), 1u);
    app.Window().AnswerHeld(false);
    run.get();
    ASSERT_TRUE(app.WaitIdle());
    EXPECT_EQ(app.Questions().size(), 1u);
    std::vector<std::string> serials;
    for (const auto& drive : line.Snapshot().drives) serials.push_back(drive.fields.serial);
    std::sort(serials.begin(), serials.end());
    EXPECT_EQ(serials, (std::vector<std::string>{"KV00000000000004", "KV00000000000005",
                                                 "KV00000000000006", "KV00000000000007"}));
    app.Close();
}

}  // namespace
}  // namespace kova::test
