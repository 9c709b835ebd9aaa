#include "app/strings.h"

#include "app/control_ids.h"

namespace kova {

std::u16string_view StringTableText(Language language, int id) {
    const bool zh = language == Language::Chinese;
    switch (id) {
        case IDS_ABOUTBOX:
            return zh ? u"关于 KOVA(&A)..." : u"About KOVA(&A)...";
        case IDS_COLUMN_LETTER:
            return zh ? u"盘符" : u"Letter";
        case IDS_COLUMN_STATUS:
            return zh ? u"状态" : u"Status";
        case IDS_STATUS_READY:
            return zh ? u"就绪" : u"Ready";
        case IDS_STATUS_OK:
            return zh ? u"成功" : u"OK";
        case IDS_STATUS_FAIL:
            return zh ? u"失败" : u"Fail";
        case IDS_STATUS_SN_USED_UP:
            return zh ? u"序列号已用完！" : u"Serial number has been used up!";
        case IDS_STATUS_VOLUME_FAILED:
            return zh ? u"设置卷标失败！" : u"Faild to set Volume!";
        case IDS_PARALLEL_STATION:
            return zh ? u"同时写入所有驱动器(&P)" : u"Write All Drives at Once(&P)";
        case IDS_STATUS_SN_NOT_SAVED:
            return zh ? u"序列号无法保存！" : u"Serial number cannot be saved!";
        case IDS_STATUS_RECORD_NOT_SAVED:
            return zh ? u"记录无法保存！" : u"Record cannot be saved!";
        case IDS_STATUS_LINE_UNREACHABLE:
            return zh ? u"无法连接生产线数据库！" : u"Line database cannot be reached!";
        case IDS_STATUS_POOL_MISSING:
            return zh ? u"找不到序列号池！" : u"Serial pool not found!";
        case IDS_STATUS_VERIFY_FAILED:
            return zh ? u"校验失败！" : u"Verify failed!";
        case IDS_STATUS_LINE_PASSWORD:
            return zh ? u"数据库连接串被拒绝：密码应放在 ODBC 数据源或 pgpass 文件中！"
                      : u"Database setting refused: keep the password in the ODBC data source "
                        u"or pgpass file!";
        case IDS_STATUS_NO_SCHEME:
            return zh ? u"请选择序列号方式！" : u"Choose a serial number scheme!";
        case IDS_STATUS_SETTING_INVALID:
            return zh ? u"设置值无法使用！" : u"A setting cannot be used!";
        case IDS_STATUS_LINE_UNREADABLE:
            return zh ? u"无法读取生产线设置！" : u"Line settings cannot be read!";
        case IDS_STATUS_SN_TEXT_INVALID:
            return zh ? u"序列号无法按设置写入！" : u"Serial number cannot be written as set!";
        case IDS_STATUS_FIXED_REFUSED:
            return zh ? u"生产线上不允许固定序列号！"
                      : u"Fixed serial number not allowed on the line!";
        case IDS_STATUS_STATION_TAKEN:
            return zh ? u"站名已被生产线上另一台计算机使用！" : u"Station name in use on the line!";
        case IDS_STATUS_STATION_INVALID:
            return zh ? u"站名无法在生产线上使用！" : u"Station name cannot be used on the line!";
        case IDS_STATUS_POOL_INVALID:
            return zh ? u"序列号池名称无法使用！" : u"Serial pool name cannot be used!";
        case IDS_STATUS_DATABASE_TOO_LONG:
            return zh ? u"生产线数据库设置过长！" : u"Line database setting is too long!";
        case IDS_SETTING_LINE_STATION:
            return zh ? u"[%1] %2=%3 不允许（%4 个字符）：站名须为 1 至 64 "
                        u"个字符，不能有控制字符。修正之前不写入序列号。"
                      : u"[%1] %2=%3 is not allowed (%4 characters): a station name takes 1 to 64 "
                        u"characters, no control characters. No serial number is written until it "
                        u"is fixed.";
        case IDS_SETTING_LINE_POOL:
            return zh ? u"[%1] %2=%3 不允许（%4 个字符）：序列号池名称须为 1 至 64 "
                        u"个字符。修正之前不写入序列号。"
                      : u"[%1] %2=%3 is not allowed (%4 characters): a pool name takes 1 to 64 "
                        u"characters. No serial number is written until it is fixed.";
        case IDS_SETTING_LINE_DATABASE:
            return zh ? u"[%1] %2 不允许（%3 个字符）：连接串最多 1023 "
                        u"个字符。修正之前不写入序列号。"
                      : u"[%1] %2 is not allowed (%3 characters): a connection string takes at "
                        u"most 1023 characters. No serial number is written until it is fixed.";
        case IDS_SETTING_LINE_ATTRIBUTE:
            return zh ? u"[%1] %2 不允许：其中的属性 %3 "
                        u"可能带有密码。删除之前不写入递增、递减或自动序列号。"
                      : u"[%1] %2 is not allowed: its attribute %3 could carry a password. No "
                        u"counting or Auto serial number is written until it is removed.";
        case IDS_SETTINGS_PROBLEMS:
            return zh ? u"%1 中的设置无法按原样使用："
                      : u"Settings in %1 cannot be used as they stand:";
        case IDS_SETTING_USED_INSTEAD:
            return zh ? u"[%1] %2=%3 不允许：改用 %4。"
                      : u"[%1] %2=%3 is not allowed: %4 is used instead.";
        case IDS_SETTING_LEFT_EMPTY:
            return zh ? u"[%1] %2=%3 不允许：改为空。"
                      : u"[%1] %2=%3 is not allowed: it is left empty.";
        case IDS_SETTING_NO_SCHEME:
            return zh ? u"[%1] %2=%3 不是列表中的序列号方式：选择方式之前不写入序列号。"
                      : u"[%1] %2=%3 is no scheme of the list: no serial number is written until "
                        u"one is chosen.";
        case IDS_SETTINGS_LINE_TEXT:
            return zh ? u"第 %1 行无法读取：%2" : u"Line %1 cannot be read: %2";
        case IDS_SETTINGS_MORE_LINES:
            return zh ? u"另有 %1 行无法读取。" : u"%1 more lines cannot be read.";
        case IDS_SETTINGS_LINE_HELD:
            return zh ? u"文件中的 [Line] 段无法读取：修正之前不写入序列号。"
                      : u"The file names a [Line] section that cannot be read: no serial number is "
                        u"written until it is fixed.";
        case IDS_FIELD_NOT_HEX:
            return zh ? u"%1 只能填写十六进制数字（0-9、A-F）。"
                      : u"%1 takes hexadecimal digits only (0-9, A-F).";
        case IDS_FIELD_FIRST:
            return zh ? u"开始" : u"First";
        case IDS_FIELD_LAST:
            return zh ? u"结束" : u"Last";
        case IDS_PREFIX_CHARACTERS:
            return zh ? u"序列号前缀只能使用本机代码页中的可打印字符，不能有空格。"
                      : u"The serial number prefix must be printable characters of this computer's "
                        u"code page, without spaces.";
        case IDS_PREFIX_LEAVES_DIGITS:
            return zh ? u"前缀占 %1 字节，只剩 %2 位数字；起始序号 %3 需要 %4 位。"
                      : u"A prefix of %1 bytes leaves %2 of the 16 for digits; First %3 needs %4.";
        case IDS_PREFIX_TOO_MANY_BYTES:
            return zh ? u"序列号前缀占 %1 字节；驱动器只能容纳 16 字节。"
                      : u"The serial number prefix takes %1 bytes; a drive holds 16.";
        case IDS_MANUFACTURER_NOT_WRITABLE:
            return zh ? u"厂商名称只能使用本机代码页中的字符，最多 8 字节。"
                      : u"The manufacturer must be characters of this computer's code page, at "
                        u"most 8 bytes.";
        case IDS_PRODUCT_NOT_WRITABLE:
            return zh ? u"产品名称只能使用本机代码页中的字符，最多 16 字节。"
                      : u"The product must be characters of this computer's code page, at most 16 "
                        u"bytes.";
        case IDS_VERSION_NOT_WRITABLE:
            return zh ? u"版本号只能使用本机代码页中的字符，最多 4 字节。"
                      : u"The version must be characters of this computer's code page, at most 4 "
                        u"bytes.";
        case IDS_REPEAT_QUESTION:
            return zh ? u"起始和结束序列号包含本工位已发放的 %1 个序列号（%2 至 "
                        u"%3）。要再次发放吗？"
                      : u"First and Last include %1 serial numbers this station has issued "
                        u"already (%2 to %3). Issue them again?";
        case IDS_STATION_NAME_HELD:
            return zh ? u"站名 %1 已被计算机 %2 使用" : u"Station name %1 is in use by computer %2";
        case IDS_LINE_NOT_REACHED:
            return zh ? u"未连接生产线数据库" : u"line database not reached";
        case IDS_POOL_COUNTS_DOWN:
            return zh ? u"序列号池 %1 为递减：请选择递减" : u"Pool %1 counts down: choose Reduced";
        case IDS_POOL_COUNTS_UP:
            return zh ? u"序列号池 %1 为递增：请选择递增" : u"Pool %1 counts up: choose Ascending";
        case IDS_POOL_TITLE:
            return zh ? u"序列号池：%1" : u"Serial pool: %1";
        case IDS_CLOCK_BACK:
            return zh ? u"计算机时钟被调回：一条驱动器记录的时间是 %2（UTC），早于上一条的 "
                        u"%1。请校正时钟；"
                        u"在此之前记录会注明“clock-back”。"
                      : u"The computer's clock went back: a drive record is dated %2 (UTC), "
                        u"before the last one, %1. Set the clock right; until then the records "
                        u"are marked clock-back.";
        case IDS_RECORDS_LOST:
            return zh ? u"%1 条驱动器记录无法保存。" : u"%1 drive records could not be saved.";
        case IDS_ALREADY_RUNNING:
            return zh ? u"KOVA 已在设置文件夹 %1 中运行。"
                      : u"KOVA is already running on the settings folder %1.";
        default:
            return {};
    }
}

std::vector<std::u16string> ComboItems(Language language, int controlId) {
    const bool zh = language == Language::Chinese;
    switch (controlId) {
        case IDC_SERIAL_TYPE:
            if (zh) return {u"固定", u"递增", u"递减", u"自动", u"未设置"};
            return {u"Fixed", u"Ascending", u"Reduced", u"Auto", u"Not set"};
        case IDC_LED_IDLE:
            if (zh) return {u"关", u"开"};
            return {u"OFF", u"ON"};
        case IDC_LED_BLINK:
            return {u"0.125s", u"0.250s", u"0.500s", u"1.000s"};
        default:
            return {};
    }
}

std::u16string_view LimitMessageTemplate(Language /*language*/) {
    // The framework's own message, which the application's string tables do not carry; both
    // sets show the framework's English text.
    return u"Enter no more than %1 characters.";
}

}  // namespace kova
