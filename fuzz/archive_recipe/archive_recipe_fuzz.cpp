// Any document that parses must write back to a text that parses again and writes back to the
// same bytes, and whose length is the one validation measured.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory_resource>
#include <string>
#include <string_view>

#include "extractor/archive_recipe/recipe.h"
#include "extractor/archive_recipe/recipe_size.h"
#include "platform/byte_writer.h"

namespace {

// Aborts if writing fails, so callers always get a complete text. The flush comes before take and
// is tried only when stringifyRecipe succeeded.
std::string stringify(const archive_recipe::ArchiveRecipe& recipe) {
    platform::MemoryWriter writer;
    if (!archive_recipe::stringifyRecipe(recipe, writer) || !writer.flush()) {
        std::fputs("stringifyRecipe failed on a memory writer\n", stderr);
        std::abort();
    }
    return writer.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto first = archive_recipe::parse(std::pmr::get_default_resource(), text);
    if (!first)
        return 0;
    std::string written = stringify(first->recipe());
    // Both sides describe the first recipe, so this check has to come before its deinit.
    if (archive_recipe::serializedSize(first->recipe(), archive_recipe::LiteralHex::Checked) != written.size()) {
        std::fputs("the measured length differs from the written text\n", stderr);
        std::abort();
    }
    // The written string owns its bytes, so the second parse can read them after the first recipe
    // is released.
    first->deinit();
    auto second = archive_recipe::parse(std::pmr::get_default_resource(), written);
    if (!second) {
        std::fprintf(stderr, "written text does not parse: %s\n", std::string(base::name(second.error())).c_str());
        std::abort();
    }
    // The comparison is with the first written text, not the fuzz input, which may be spelled
    // differently and still parse.
    if (stringify(second->recipe()) != written) {
        std::fputs("second text differs from the first\n", stderr);
        std::abort();
    }
    return 0;
}
