// A brief document through decoding, validation and page rendering. A '<' the document brings
// never reaches the page as markup: the page of the same document with every '<' in its strings
// turned into 'x' has exactly as many '<'.
#include <algorithm>
#include <functional>

#include "brief-renderer/brief_document.h"
#include "brief-renderer/brief_page.h"
#include "foundation/json_decode.h"
#include "fuzz/fuzz_support.h"

using namespace sonvella;

namespace {

std::optional<std::string> render(std::string_view bytes) {
  try {
    return BriefRenderer::renderBrief(bytes);
  } catch (const BriefRenderer::RenderError&) {
  } catch (const JsonDecodingError&) {
  }
  return std::nullopt;
}

// Depth is bounded by the reader, so this recursion is too.
void replaceInStrings(nlohmann::json& value) {
  if (value.is_string()) {
    std::string& text = value.get_ref<std::string&>();
    std::replace(text.begin(), text.end(), '<', 'x');
  } else if (value.is_structured()) {
    for (auto& item : value) replaceInStrings(item);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzzing::bytesOf(data, size);
  auto page = render(bytes);
  if (!page) return 0;
  nlohmann::json document = parseJson(bytes);
  replaceInStrings(document);
  auto plain = render(document.dump());
  if (!plain) return 0;
  if (std::count(page->begin(), page->end(), '<') != std::count(plain->begin(), plain->end(), '<'))
    fuzzing::propertyBroken("a '<' of the document reached the page unescaped");
  return 0;
}
