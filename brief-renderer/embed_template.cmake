# Writes OUTPUT, a C++ source whose pageTemplate() returns the exact bytes of INPUT.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}.tmp
"// Generated from assets/brief.html at build time; do not edit.
#include \"brief-renderer/brief_page.h\"

namespace sonvella::BriefRenderer {
namespace {
constexpr char kTemplate[${byte_count} + 1] = {
    ${bytes}'\\0'};
}  // namespace

std::string_view pageTemplate() { return {kTemplate, ${byte_count}}; }

}  // namespace sonvella::BriefRenderer
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
