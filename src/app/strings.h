// The string tables and combo-box items of the two language sets, for front ends that
// carry no resources of their own (the headless runner, tests). The Windows program takes
// the same texts from its resource script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova {

enum class Language { English, Chinese };

// Text of string `id` (101..125, 150) in `language`; empty when the table has no such id.
std::u16string_view StringTableText(Language language, int id);

// Items of drop-down list `controlId` (1012, 1015, 1016) in index order; empty for any
// other control.
std::vector<std::u16string> ComboItems(Language language, int controlId);

// The form exchange's length message; %1 stands for the limit.
std::u16string_view LimitMessageTemplate(Language language);

// Caption of the main dialog's template.
inline constexpr std::u16string_view kDialogCaption = u"KOVA";

}  // namespace kova
