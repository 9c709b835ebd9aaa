// The form: start-up values and title, the exchange's limits and abandon rule, the hex
// filter and typing limits, group enabling, the two private messages, StartSN safety,
// saving once, the status colours and the two language sets.
#include <gtest/gtest.h>

#include "app/control_ids.h"
#include "app/kova_dlg.h"
#include "app/strings.h"
#include "core_fixture.h"

namespace kova::test {
namespace {

using namespace std::chrono_literals;

struct FormFixture : ::testing::Test {
    ScratchDir Dir;
    sim::SimLine Line;  // no controllers: the form alone
    std::unique_ptr<HeadlessApp> App;

    void Start(const std::string& ini = {}, HeadlessApp::Options options = {}) {
        if (!ini.empty()) Dir.WriteIni(ini);
        if (options.ModulePath == HeadlessApp::Options{}.ModulePath) {
            options.ModulePath = Dir.ModulePath();
            options.ScanDelay = 1;
        }
        App = std::make_unique<HeadlessApp>(Line, options);
        ASSERT_TRUE(App->WaitIdle());
    }
    int Pull() {
        int result = -1;
        App->OnDialogThread([&](CKOVADlg& dlg, HeadlessWindow&) { result = dlg.UpdateData(1); });
        return result;
    }
};

TEST_F(FormFixture, WithoutSettingsFileTheFormShowsTheDefaultsAndAllGroupsDisabled) {
    Start();
    EXPECT_EQ(App->Title(), u"KOVA - 1.0.2.5");
    for (int box : {IDC_WRITE_INFO, IDC_WRITE_SN, IDC_WRITE_LED, IDC_WRITE_VOLUME, IDC_AUTORUN}) {
        EXPECT_EQ(App->ControlState(box).Checked, 0) << box;
        EXPECT_TRUE(App->ControlState(box).Enabled) << box;  // check boxes are never disabled
    }
    for (int edit : {IDC_VID, IDC_PID, IDC_MANUFACTURER, IDC_PRODUCT, IDC_VER_HI, IDC_VER_LOW,
                     IDC_VER, IDC_SERIAL_TYPE, IDC_SERIAL_PREFIX, IDC_START_SN, IDC_END_SN,
                     IDC_LED_IDLE, IDC_LED_BLINK, IDC_VOLUME}) {
        EXPECT_FALSE(App->ControlState(edit).Enabled) << edit;
    }
    EXPECT_EQ(App->ControlState(IDC_SERIAL_TYPE).Selection, 1);
    EXPECT_EQ(App->ControlState(IDC_LED_IDLE).Selection, 0);
    EXPECT_EQ(App->ControlState(IDC_LED_BLINK).Selection, 0);
    EXPECT_EQ(App->ControlText(IDC_VER_HI), u"0");
    EXPECT_EQ(App->ControlText(IDC_VER_LOW), u"00");
    EXPECT_EQ(App->ControlText(IDC_VER), u"0.00");
    EXPECT_EQ(App->ControlText(IDC_START_SN), u"0000000000000000");
    EXPECT_EQ(App->ControlText(IDC_END_SN), u"FFFFFFFFFFFFFFFF");
    const SettingsRecord s = App->Settings();
    EXPECT_EQ(s.BlkPerChip, 4096u);
    EXPECT_EQ(s.BlkAddrPage, 128u);
}

TEST_F(FormFixture, TitleWithoutVersionIsTheBareCaption) {
    HeadlessApp::Options options;
    options.ModulePath = Dir.ModulePath();
    options.FileVersion.clear();
    Start({}, options);
    EXPECT_EQ(App->Title(), u"KOVA");
}

TEST(FileVersion, FourPartsInDecimalMajorFirstAndNeverCut) {
    EXPECT_EQ(FormatFileVersion(0x00010000, 0x00020005), u"1.0.2.5");
    EXPECT_EQ(FormatFileVersion(0xFFFFFFFF, 0xFFFFFFFF), u"65535.65535.65535.65535");
}

TEST_F(FormFixture, ChineseSetShowsItsTextsAndItems) {
    HeadlessApp::Options options;
    options.ModulePath = Dir.ModulePath();
    options.Lang = Language::Chinese;
    Start({}, options);
    App->OnDialogThread([](CKOVADlg&, HeadlessWindow& w) {
        EXPECT_EQ(w.Headings(), (std::vector<std::u16string>{u"盘符", u"状态"}));
        EXPECT_EQ(w.AboutMenuItem(), u"关于 KOVA(&A)...");
        EXPECT_EQ(w.ControlState(IDC_SERIAL_TYPE).Items[4], u"未设置");
        EXPECT_EQ(w.ControlState(IDC_LED_IDLE).Items[1], u"开");
    });
    EXPECT_EQ(StringTableText(Language::Chinese, IDS_STATUS_VOLUME_FAILED), u"设置卷标失败！");
    EXPECT_EQ(StringTableText(Language::English, IDS_STATUS_VOLUME_FAILED),
              u"Faild to set Volume!");
    EXPECT_EQ(StringTableText(Language::Chinese, IDS_STATUS_VERIFY_FAILED), u"校验失败！");
    EXPECT_EQ(StringTableText(Language::English, IDS_STATUS_VERIFY_FAILED), u"Verify failed!");
    EXPECT_TRUE(StringTableText(Language::English, 108).empty());
}

TEST_F(FormFixture, OverLongValueFromTheFileStopsEveryPullAtItsField) {
    struct Case {
        const char* Key;
        std::string Value;
        int Control;
        const char16_t* Message;
    };
    const Case cases[] = {
        {"VID", "ABCDE", IDC_VID, u"Enter no more than 4 characters."},
        {"Product", std::string(17, 'p'), IDC_PRODUCT, u"Enter no more than 16 characters."},
        {"Volume", "TWELVE_CHARS", IDC_VOLUME, u"Enter no more than 11 characters."},
        {"Ver", "1.234", IDC_VER, u"Enter no more than 4 characters."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Key);
        App.reset();
        Start(std::string(c.Key) + "=" + c.Value + "\nWriteInfo=1\nWriteVolume=1\n");
        // Shown in full: a push is not limited.
        EXPECT_EQ(App->ControlText(c.Control), U(c.Value));
        App->ClickCheck(IDC_AUTORUN);  // AutoRun lies after VID and Product in the exchange
        App->TypeText(IDC_MANUFACTURER, u"NEWNAME");
        const auto before = App->MessageBoxes().size();
        EXPECT_EQ(Pull(), 0);
        const auto messages = App->MessageBoxes();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back(), c.Message);
        App->OnDialogThread([&](CKOVADlg&, HeadlessWindow& w) {
            EXPECT_EQ(w.FocusedControl(), c.Control);
            EXPECT_TRUE(w.FocusSelectsAll());
        });
        const SettingsRecord s = App->Settings();
        // Manufacturer comes before all of the failing fields except VID.
        EXPECT_EQ(s.Manufacturer == u"NEWNAME", c.Control != IDC_VID);
        // AutoEdit comes after VID and Product, before Volume and Ver.
        const bool autoRunPulled = c.Control == IDC_VOLUME || c.Control == IDC_VER;
        EXPECT_EQ(s.AutoEdit, autoRunPulled ? 1 : 0);
    }
}

// The typing filter never sees a paste: a text that is no hex number stops the pull at its
// field like the limit, naming it, so nothing is written from it.
TEST_F(FormFixture, PastedTextThatIsNoHexNumberStopsThePullNamingItsField) {
    struct Case {
        int Control;
        const char16_t* Pasted;
        Language Lang;
        const char16_t* Message;
    };
    const Case cases[] = {
        {IDC_VID, u"1G", Language::English, u"VID takes hexadecimal digits only (0-9, A-F)."},
        {IDC_PID, u" 12", Language::English, u"PID takes hexadecimal digits only (0-9, A-F)."},
        {IDC_START_SN, u"0x10", Language::English,
         u"First takes hexadecimal digits only (0-9, A-F)."},
        {IDC_END_SN, u"-1", Language::English, u"Last takes hexadecimal digits only (0-9, A-F)."},
        {IDC_START_SN, u"1.5", Language::Chinese, u"开始 只能填写十六进制数字（0-9、A-F）。"},
        {IDC_END_SN, u"ff ", Language::Chinese, u"结束 只能填写十六进制数字（0-9、A-F）。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(N(c.Pasted));
        App.reset();
        HeadlessApp::Options options = AppOptions(Dir, 1, c.Lang);
        Start("WriteInfo=1\nWriteSN=1\n", options);
        App->OnDialogThread(
            [&](CKOVADlg&, HeadlessWindow& w) { w.SetControlText(c.Control, c.Pasted); });
        const auto before = App->MessageBoxes().size();
        EXPECT_EQ(Pull(), 0);
        const auto messages = App->MessageBoxes();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back(), c.Message);
        App->OnDialogThread(
            [&](CKOVADlg&, HeadlessWindow& w) { EXPECT_EQ(w.FocusedControl(), c.Control); });
    }
    // Hex digits in either case pass.
    App.reset();
    Start("WriteInfo=1\nWriteSN=1\n");
    App->OnDialogThread([&](CKOVADlg&, HeadlessWindow& w) { w.SetControlText(IDC_VID, u"aB9f"); });
    EXPECT_EQ(Pull(), 1);
}

// A list with no item chosen pulls -1, which says nothing: it is never saved.
TEST_F(FormFixture, NoSelectionIsNeverSaved) {
    Start("SerialType=2\nIdle=1\nBlink=3\n");
    App->OnDialogThread([&](CKOVADlg&, HeadlessWindow& w) {
        for (const int list : {IDC_SERIAL_TYPE, IDC_LED_IDLE, IDC_LED_BLINK}) w.SetCurSel(list, -1);
    });
    App->Close();
    EXPECT_EQ(Dir.IniValue("SerialType"), "2");
    EXPECT_EQ(Dir.IniValue("Idle"), "1");
    EXPECT_EQ(Dir.IniValue("Blink"), "3");
}

TEST_F(FormFixture, TypingFollowsTheHexFilterUpperCaseAndLimits) {
    Start("WriteInfo=1\nWriteSN=1\nWriteVolume=1\n");
    struct Case {
        int Control;
        std::u16string Typed, Shown;
    };
    const Case cases[] = {
        {IDC_VID, u"g-. a", u"A"},                   // refused characters change nothing
        {IDC_PID, u"12345", u"1234"},                // typing stops at 4
        {IDC_START_SN, u"00ff\x03\x16zz", u"00FF"},  // Ctrl+C / Ctrl+V swallowed
        {IDC_END_SN, u"12\b3", u"13"},               // backspace passes the filter
        {IDC_MANUFACTURER, u"manufacturer", u"manufact"},
        {IDC_PRODUCT, u"a product name that is long", u"a product name t"},
        {IDC_SERIAL_PREFIX, u"PREFIX-0123456789", u"PREFIX-012345678"},
        {IDC_VER, u"1.234", u"1.23"},
        {IDC_VOLUME, u"VOLUMELABEL12", u"VOLUMELABEL"},
    };
    for (const Case& c : cases) {
        App->TypeText(c.Control, c.Typed);
        EXPECT_EQ(App->ControlText(c.Control), c.Shown) << c.Control;
    }
    // A prefix of 16 leaves no digit for First: the pull refuses it. The typed values are
    // what a pull takes once the prefix leaves room.
    EXPECT_EQ(Pull(), 0);
    App->TypeText(IDC_SERIAL_PREFIX, u"PREFIX-");
    EXPECT_EQ(Pull(), 1);
    EXPECT_EQ(App->Settings().StartSN, u"00FF");
}

TEST(HexFilter, AcceptsHexDigitsAndBackspaceOnlyInTheFourEdits) {
    for (int id : {IDC_VID, IDC_PID, IDC_START_SN, IDC_END_SN}) {
        for (char16_t c : u"09AFaf\b") {
            if (c) {
                EXPECT_TRUE(HexFilterAccepts(id, c)) << id << " " << int(c);
            }
        }
        for (char16_t c : u"gG-. /:@`\x03\x16\x18\x1A") {
            if (c) {
                EXPECT_FALSE(HexFilterAccepts(id, c)) << id << " " << int(c);
            }
        }
    }
    EXPECT_TRUE(HexFilterAccepts(IDC_MANUFACTURER, u'g'));
    EXPECT_TRUE(HexFilterAccepts(IDC_VER, u'.'));
}

TEST_F(FormFixture, SplitVersionFormHasItsOwnLimits) {
    HeadlessApp::Options options;
    options.ModulePath = Dir.ModulePath();
    options.SplitVersionForm = true;
    Start("WriteInfo=1\n", options);
    EXPECT_TRUE(App->ControlState(IDC_VER_HI).Visible);
    EXPECT_FALSE(App->ControlState(IDC_VER).Visible);
    App->TypeText(IDC_VER_HI, u"12");
    App->TypeText(IDC_VER_LOW, u"345");
    EXPECT_EQ(App->ControlText(IDC_VER_HI), u"1");
    EXPECT_EQ(App->ControlText(IDC_VER_LOW), u"34");
}

// Values outside their lists are refused at load (settings_check_test.cpp has the whole
// table): the LED lists show their defaults, the SN list no scheme at all.
TEST_F(FormFixture, ListIndexOutsideTheListIsRefusedAtLoad) {
    Start("Idle=5\nBlink=3\nSerialType=-2\n");
    EXPECT_EQ(App->ControlState(IDC_LED_IDLE).Selection, 0);
    EXPECT_EQ(App->ControlState(IDC_SERIAL_TYPE).Selection, -1);
    EXPECT_EQ(App->ControlState(IDC_LED_BLINK).Selection, 3);
    EXPECT_EQ(Pull(), 1);
    const SettingsRecord s = App->Settings();
    EXPECT_EQ(s.Idle, 0);
    EXPECT_EQ(s.SerialType, -1);
    EXPECT_EQ(s.Blink, 3);
}

TEST_F(FormFixture, FlagOtherThanZeroOrOneIsRefusedAtLoad) {
    Start("AutoEdit=7\nWriteLed=2\nWriteSN=-1\n");
    EXPECT_EQ(App->ControlState(IDC_AUTORUN).Checked, 0);
    EXPECT_EQ(App->ControlState(IDC_WRITE_SN).Checked, 0);
    EXPECT_EQ(App->ControlState(IDC_WRITE_LED).Checked, 0);
    const SettingsRecord s = App->Settings();
    EXPECT_EQ(s.AutoEdit, 0);
    EXPECT_EQ(s.WriteSN, 0);
    EXPECT_EQ(s.WriteLed, 0);
}

TEST_F(FormFixture, GroupBoxesEnableTheirControlsOnly) {
    Start();
    struct Group {
        int Box;
        std::vector<int> Controls;
    };
    const Group groups[] = {
        {IDC_WRITE_INFO,
         {IDC_VID, IDC_PID, IDC_MANUFACTURER, IDC_PRODUCT, IDC_VER_HI, IDC_VER_LOW, IDC_VER}},
        {IDC_WRITE_SN, {IDC_SERIAL_TYPE, IDC_SERIAL_PREFIX, IDC_START_SN, IDC_END_SN}},
        {IDC_WRITE_LED, {IDC_LED_IDLE, IDC_LED_BLINK}},
        {IDC_WRITE_VOLUME, {IDC_VOLUME}},
    };
    for (const Group& g : groups) {
        App->ClickCheck(g.Box);
        for (const Group& other : groups) {
            for (int id : other.Controls) {
                EXPECT_EQ(App->ControlState(id).Enabled, other.Box == g.Box) << g.Box << " " << id;
            }
        }
        App->ClickCheck(g.Box);
        for (int id : g.Controls) EXPECT_FALSE(App->ControlState(id).Enabled) << id;
    }
}

TEST_F(FormFixture, GroupKeepsItsStateWhenThePullStopsBeforeItsFlag) {
    Start("VID=ABCDE\nWriteInfo=1\n");
    EXPECT_TRUE(App->ControlState(IDC_VID).Enabled);
    App->ClickCheck(IDC_WRITE_INFO);  // unticked, but the pull stops at VID
    EXPECT_EQ(App->ControlState(IDC_WRITE_INFO).Checked, 0);
    EXPECT_TRUE(App->ControlState(IDC_VID).Enabled);
    EXPECT_EQ(App->Settings().WriteInfo, 1);
    // Once VID is short enough the same click takes effect.
    App->TypeText(IDC_VID, u"ABCD");
    App->ClickCheck(IDC_WRITE_INFO);
    App->ClickCheck(IDC_WRITE_INFO);
    EXPECT_FALSE(App->ControlState(IDC_VID).Enabled);
}

TEST_F(FormFixture, UpdateToControlsRewritesEveryControlFromTheRecord) {
    Start("WriteInfo=1\nProduct=Stick\n");
    App->TypeText(IDC_PRODUCT, u"Edited");
    App->OnDialogThread(
        [](CKOVADlg& dlg, HeadlessWindow&) { EXPECT_EQ(dlg.OnUpdateToControls(0, 0), 1); });
    EXPECT_EQ(App->ControlText(IDC_PRODUCT), u"Stick");
    App->TypeText(IDC_PRODUCT, u"Edited");
    App->OnDialogThread(
        [](CKOVADlg& dlg, HeadlessWindow&) { EXPECT_EQ(dlg.OnUpdateFromControls(0, 0), 1); });
    EXPECT_EQ(App->Settings().Product, u"Edited");
}

// A dialog whose test can step StartSN as the generator does, without showing it.
class SteppingDlg : public CKOVADlg {
  public:
    using CKOVADlg::CKOVADlg;
    void StepStartSN(const std::u16string& value) { Desk.SetBounds(value, Desk.Count().End); }
};

TEST(StartSNSafety, PullKeepsAStepTheFormHasNotShownButTakesAnOperatorEdit) {
    ScratchDir dir;
    dir.WriteIni("WriteSN=1\nStartSN=0000000000000010\n");
    sim::SimLine line;
    HeadlessWindow window;
    SteppingDlg dlg(line, window, dir.ModulePath(), u"1.0.2.5");
    dlg.ScanDelay = 0;
    window.Invoke([&] { dlg.OnInitDialog(); });
    ASSERT_TRUE(dlg.WaitScansIdle(10s));

    // A worker issued 10 and 11; the form still shows 10.
    dlg.StepStartSN(u"0000000000000012");
    window.Invoke([&] { EXPECT_EQ(dlg.UpdateData(1), 1); });
    EXPECT_EQ(dlg.SettingsSnapshot().StartSN, u"0000000000000012");

    // The operator types a new first number: that one wins.
    window.Invoke([&] { window.TypeText(IDC_START_SN, u"100"); });
    window.Invoke([&] { EXPECT_EQ(dlg.UpdateData(1), 1); });
    EXPECT_EQ(dlg.SettingsSnapshot().StartSN, u"100");

    // Stepped again; a later pull does not take the form's stale "100" back.
    dlg.StepStartSN(u"0000000000000101");
    window.Invoke([&] { EXPECT_EQ(dlg.UpdateData(1), 1); });
    EXPECT_EQ(dlg.SettingsSnapshot().StartSN, u"0000000000000101");

    window.Invoke([&] { dlg.DestroyWindow(); });
    EXPECT_EQ(dir.IniValue("StartSN"), "0000000000000101");
}

TEST_F(FormFixture, SettingsAreSavedOnceWhenTheDialogCloses) {
    Start("StartSN=1A2B\nEndSN=7FFF\nBlkPerChip=77\n");
    App->ClickCheck(IDC_WRITE_LED);
    App->OnDialogThread([](CKOVADlg& dlg, HeadlessWindow&) { dlg.DestroyWindow(); });
    EXPECT_EQ(Dir.IniValue("WriteLed"), "1");
    EXPECT_EQ(Dir.IniValue("StartSN"), "0000000000001A2B");
    EXPECT_EQ(Dir.IniValue("EndSN"), "0000000000007FFF");
    EXPECT_EQ(Dir.IniValue("BlkPerChip"), "77");
    // A second destruction (Close after the first) writes nothing.
    Dir.WriteIni("Marker=1\n");
    App->Close();
    EXPECT_EQ(Dir.ReadIni(), "[System]\nMarker=1\n");
}

TEST_F(FormFixture, CloseWithoutChangesWritesTheNormalisedFile) {
    Start();
    App->Close();
    EXPECT_EQ(Dir.IniValue("StartSN"), "0000000000000000");
    EXPECT_EQ(Dir.IniValue("EndSN"), "FFFFFFFFFFFFFFFF");
    EXPECT_EQ(Dir.IniValue("SerialType"), "1");
    EXPECT_EQ(Dir.IniValue("BlkPerChip"), "");
}

TEST(StatusColour, ReadyOnWindowOkOnGreenEverythingElsePinkUnlessHighlighted) {
    struct Case {
        std::u16string Status;
        bool Highlighted;
        StatusBackground Expected;
    };
    const Case cases[] = {
        {u"Ready", false, StatusBackground::Window},
        {u"OK", false, StatusBackground::LightGreen},
        {u"Fail", false, StatusBackground::Pink},
        {u"Serial number has been used up!", false, StatusBackground::Pink},
        {u"Faild to set Volume!", false, StatusBackground::Pink},
        {u"", false, StatusBackground::Pink},
        {u"ok", false, StatusBackground::Pink},  // exact, with case
        {u"OK", true, StatusBackground::Highlight},
        {u"Fail", true, StatusBackground::Highlight},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusCellBackground(c.Status, u"Ready", u"OK", c.Highlighted), c.Expected)
            << N(c.Status);
    }
    EXPECT_EQ(StatusCellBackground(u"成功", u"就绪", u"成功", false), StatusBackground::LightGreen);
    EXPECT_EQ(kColourLightGreen, 9498256u);
    EXPECT_EQ(kColourPink, 13353215u);
}

// A station whose code page is Latin-1 (a Western Windows), or UTF-8 as the simulated line's.
class CodePageLine : public sim::SimLine {
  public:
    bool Latin1 = false;
    std::string WideToAnsi(std::u16string_view text) const override {
        if (!Latin1) return SimLine::WideToAnsi(text);
        std::string out;
        for (const char16_t c : text) out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
        return out;
    }
    std::u16string AnsiToWide(std::string_view text) const override {
        if (!Latin1) return SimLine::AnsiToWide(text);
        std::u16string out;
        for (const char c : text) out.push_back(static_cast<uint8_t>(c));
        return out;
    }
};

// Every text a drive would get cut or changed is refused at the pull, naming the rule, with
// the focus on its edit; what a drive holds whole passes.
TEST(FormTexts, ATextADriveCannotHoldAsTypedStopsThePull) {
    struct Case {
        const char* What;
        bool Latin1;
        int Scheme;
        int Control;
        std::u16string Typed;
        std::u16string First;
        const char16_t* Message;  // null: the pull goes through
    };
    const char16_t* const kCharacters =
        u"The serial number prefix must be printable characters of this computer's code page, "
        u"without spaces.";
    const std::u16string k15 = u"ABCDEFGHIJKLMNO";
    const Case cases[] = {
        {"Han in Latin-1", true, 1, IDC_SERIAL_PREFIX, u"序列", u"10", kCharacters},
        {"Cyrillic in Latin-1", true, 1, IDC_SERIAL_PREFIX, u"Серия", u"10", kCharacters},
        {"e acute in Latin-1", true, 1, IDC_SERIAL_PREFIX, u"é", u"10", nullptr},
        {"Han in UTF-8, room left", false, 1, IDC_SERIAL_PREFIX, u"序列", u"10", nullptr},
        {"Han of 15 bytes in UTF-8", false, 1, IDC_SERIAL_PREFIX, u"序列序列序", u"10",
         u"A prefix of 15 bytes leaves 1 of the 16 for digits; First 10 needs 2."},
        {"control character", false, 1, IDC_SERIAL_PREFIX, u"KV\x01", u"10", kCharacters},
        {"space", false, 1, IDC_SERIAL_PREFIX, u"KV 1", u"10", kCharacters},
        {"15 characters, First of 1 digit", false, 1, IDC_SERIAL_PREFIX, k15, u"F", nullptr},
        {"15 characters, First of 2 digits", false, 1, IDC_SERIAL_PREFIX, k15, u"10",
         u"A prefix of 15 bytes leaves 1 of the 16 for digits; First 10 needs 2."},
        {"16 characters", false, 1, IDC_SERIAL_PREFIX, k15 + u"P", u"0",
         u"A prefix of 16 bytes leaves 0 of the 16 for digits; First 0 needs 1."},
        {"16 characters, Fixed", false, 0, IDC_SERIAL_PREFIX, k15 + u"P", u"10", nullptr},
        {"18 bytes, Fixed", false, 0, IDC_SERIAL_PREFIX, u"序列序列序列", u"0",
         u"The serial number prefix takes 18 bytes; a drive holds 16."},
        {"a space, Not set", false, 4, IDC_SERIAL_PREFIX, u"KV 1", u"10", nullptr},
        {"manufacturer of 9 bytes", false, 1, IDC_MANUFACTURER, u"制造商", u"10",
         u"The manufacturer must be characters of this computer's code page, at most 8 bytes."},
        {"manufacturer in Latin-1", true, 1, IDC_MANUFACTURER, u"Müller", u"10", nullptr},
        {"product in Latin-1", true, 1, IDC_PRODUCT, u"优盘", u"10",
         u"The product must be characters of this computer's code page, at most 16 bytes."},
        {"version of 6 bytes", false, 1, IDC_VER, u"版.0", u"10",
         u"The version must be characters of this computer's code page, at most 4 bytes."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        ScratchDir dir;
        dir.WriteIni("WriteInfo=1\nWriteSN=1\nSerialNumber=KV\n");
        CodePageLine line;
        line.Latin1 = c.Latin1;
        HeadlessApp::Options options;
        options.ModulePath = dir.ModulePath();
        options.ScanDelay = 1;
        HeadlessApp app(line, options);
        ASSERT_TRUE(app.WaitIdle());
        app.Choose(IDC_SERIAL_TYPE, c.Scheme);
        app.TypeText(IDC_START_SN, c.First);
        // Set as a paste would leave it: typing drops control characters.
        app.OnDialogThread(
            [&](CKOVADlg&, HeadlessWindow& w) { w.SetControlText(c.Control, c.Typed); });
        const auto before = app.MessageBoxes().size();
        int pulled = -1;
        app.OnDialogThread([&](CKOVADlg& dlg, HeadlessWindow&) { pulled = dlg.UpdateData(1); });
        if (!c.Message) {
            EXPECT_EQ(pulled, 1);
            EXPECT_EQ(app.MessageBoxes().size(), before);
            continue;
        }
        EXPECT_EQ(pulled, 0);
        const auto messages = app.MessageBoxes();
        ASSERT_EQ(messages.size(), before + 1);
        EXPECT_EQ(messages.back(), c.Message);
        app.OnDialogThread(
            [&](CKOVADlg&, HeadlessWindow& w) { EXPECT_EQ(w.FocusedControl(), c.Control); });
    }
}

TEST(FormTexts, TheRefusalSpeaksTheWindowsLanguage) {
    ScratchDir dir;
    dir.WriteIni("WriteSN=1\nSerialNumber=ABCDEFGHIJKLMNO\nStartSN=10\n");
    sim::SimLine line;
    HeadlessApp::Options options;
    options.ModulePath = dir.ModulePath();
    options.ScanDelay = 1;
    options.Lang = Language::Chinese;
    HeadlessApp app(line, options);
    ASSERT_TRUE(app.WaitIdle());
    int pulled = -1;
    app.OnDialogThread([&](CKOVADlg& dlg, HeadlessWindow&) { pulled = dlg.UpdateData(1); });
    EXPECT_EQ(pulled, 0);
    ASSERT_FALSE(app.MessageBoxes().empty());
    EXPECT_EQ(app.MessageBoxes().back(), u"前缀占 15 字节，只剩 1 位数字；起始序号 10 需要 2 位。");
}

}  // namespace
}  // namespace kova::test
