#pragma once
// The rules that keep a brief honest: every statement cites processed audio, partial briefs say
// what they cover, and the progress numbers add up.
#include <string>
#include <string_view>

#include "brief-renderer/brief_document.h"

namespace sonvella::BriefRenderer {

// Checks the rules in their fixed order; the first broken one throws RenderError::invalid with
// its message.
void validateBrief(const Document& document);

// True when the text trimmed of white space and line breaks is not empty and the untrimmed text
// has at most `limit` user-perceived characters (grapheme clusters).
bool checkBriefText(std::string_view text, size_t limit);

// Checks an IANA zone and a strict "yyyy-MM-dd" day in it and returns the day as the page shows
// it, "2024年5月3日 星期五". Throws RenderError::invalid.
std::string formatBriefDate(std::string_view date, std::string_view timeZone);

}  // namespace sonvella::BriefRenderer
