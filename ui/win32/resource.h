// Identifiers of the Windows program's own resources (plain #defines: the resource script
// includes this file).
#pragma once

// Custom resource type of the drop-down list items, one table per language under the
// main dialog's id.
#define RT_COMBOITEMS 256

// The limit message box, one template per language like the other dialogs.
#define IDD_LIMIT_MESSAGE 103
#define IDC_LIMIT_ICON 1100
#define IDC_LIMIT_TEXT 1101
