// Identifiers of the Windows program's own resources (plain #defines: the resource script
// includes this file).
#pragma once

// Custom resource type of the drop-down list items, one table per language under the
// main dialog's id.
#define RT_COMBOITEMS 256
