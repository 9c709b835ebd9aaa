// Resource and control identifiers shared by the dialog core and every front end (the
// Windows resource script includes this file too, so keep it to plain #defines).
#pragma once

#define IDD_ABOUTBOX 100
#define IDD_KOVA_DIALOG 102
#define IDR_MAINFRAME 128
#define IDM_ABOUTBOX 0x0010
// System-menu check item below About: the parallel station on or off.
#define IDM_PARALLEL_STATION 0x0020

// String table.
#define IDS_ABOUTBOX 101
#define IDS_COLUMN_LETTER 102
#define IDS_COLUMN_STATUS 103
#define IDS_STATUS_READY 104
#define IDS_STATUS_OK 105
#define IDS_STATUS_FAIL 106
#define IDS_STATUS_SN_USED_UP 107
#define IDS_STATUS_VOLUME_FAILED 109
// The settings file could not be made to skip a counting serial number before issuing it.
#define IDS_STATUS_SN_NOT_SAVED 110
// Text of the system-menu item IDM_PARALLEL_STATION.
#define IDS_PARALLEL_STATION 111
// A drive's record could not be stored (the daily CSV or the line database).
#define IDS_STATUS_RECORD_NOT_SAVED 112
// At the close: records that no store took ("%1" stands for how many).
#define IDS_RECORDS_LOST 113
// A counting or Auto serial number needs the line database, which cannot be reached.
#define IDS_STATUS_LINE_UNREACHABLE 114
// The line's serial pool named in the settings does not exist.
#define IDS_STATUS_POOL_MISSING 115
// Appended to the title when the station draws from a line pool ("%1": the pool's name).
#define IDS_POOL_TITLE 116
// A second KOVA started on a settings folder that one already uses ("%1": the folder).
#define IDS_ALREADY_RUNNING 117
// Verify after write: the drive took the writes but its block reads back otherwise.
#define IDS_STATUS_VERIFY_FAILED 119
// The line database's connection string holds an attribute KOVA does not take (a password,
// or one it does not know): no counting or Auto serial number is issued.
#define IDS_STATUS_LINE_PASSWORD 118
// Drive statuses of settings refused before a drive is touched.
#define IDS_STATUS_NO_SCHEME 120
#define IDS_STATUS_SETTING_INVALID 121
#define IDS_STATUS_LINE_UNREADABLE 122
#define IDS_STATUS_SN_TEXT_INVALID 123
#define IDS_STATUS_FIXED_REFUSED 124
#define IDS_STATUS_STATION_TAKEN 125
// The start message about settings the station cannot use, and the pull's hex check.
#define IDS_SETTINGS_PROBLEMS 130
#define IDS_SETTING_USED_INSTEAD 131
#define IDS_SETTING_LEFT_EMPTY 132
#define IDS_SETTING_NO_SCHEME 133
#define IDS_SETTINGS_LINE_TEXT 134
#define IDS_SETTINGS_MORE_LINES 135
#define IDS_SETTINGS_LINE_HELD 136
#define IDS_FIELD_NOT_HEX 137
#define IDS_FIELD_FIRST 138
#define IDS_FIELD_LAST 139
// The form refuses a text a drive would not hold as typed (%1..%4: bytes, digits, First).
#define IDS_PREFIX_CHARACTERS 160
#define IDS_PREFIX_LEAVES_DIGITS 161
#define IDS_PREFIX_TOO_MANY_BYTES 162
#define IDS_MANUFACTURER_NOT_WRITABLE 163
#define IDS_PRODUCT_NOT_WRITABLE 164
#define IDS_VERSION_NOT_WRITABLE 165
// [Line] values outside their limits: the rows' statuses, and the start message's lines
// (%1 section, %2 key, %3 the value as shown, %4 its length; the attribute's line: %3 its name).
#define IDS_STATUS_STATION_INVALID 180
#define IDS_STATUS_POOL_INVALID 181
#define IDS_STATUS_DATABASE_TOO_LONG 182
#define IDS_SETTING_LINE_STATION 183
#define IDS_SETTING_LINE_POOL 184
#define IDS_SETTING_LINE_DATABASE 185
#define IDS_SETTING_LINE_ATTRIBUTE 186
// The computer's clock went back (%1 the newest record's time, %2 the new one's, UTC).
#define IDS_CLOCK_BACK 170
// The question before a counting range issues numbers this station issued already: %1 how
// many, %2 and %3 the first and last of them.
#define IDS_REPEAT_QUESTION 150
// The title of a line station: who holds its name, and why a counting scheme cannot draw
// the pool; the pool's edits before the line has been reached.
#define IDS_STATION_NAME_HELD 140
#define IDS_LINE_NOT_REACHED 141
#define IDS_POOL_COUNTS_DOWN 142
#define IDS_POOL_COUNTS_UP 143

// Controls of the main dialog.
#define IDC_DEVICE_LIST 1000
#define IDC_AUTORUN 1001
#define IDC_RUN 1002
#define IDC_WRITE_SN 1003
#define IDC_RESCAN 1004
#define IDC_WRITE_VOLUME 1005
#define IDC_VOLUME 1006
#define IDC_VID 1008
#define IDC_PID 1009
#define IDC_MANUFACTURER 1010
#define IDC_PRODUCT 1011
#define IDC_SERIAL_TYPE 1012
#define IDC_SERIAL_PREFIX 1013
#define IDC_WRITE_LED 1014
#define IDC_LED_IDLE 1015
#define IDC_LED_BLINK 1016
#define IDC_VER_LOW 1017
#define IDC_WRITE_INFO 1018
#define IDC_VER 1019
#define IDC_VER_HI 1027
#define IDC_START_SN 1030
#define IDC_END_SN 1031
