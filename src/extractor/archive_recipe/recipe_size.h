// The length of a recipe's JSON text, computed from the record instead of writing the text: the
// same count checkSerializedSize takes from stringifyRecipe, without a call per token.
#pragma once

#include <cstdint>

#include "extractor/archive_recipe/recipe.h"

namespace archive_recipe {

enum class LiteralHex : std::uint8_t {
    Unchecked,  // literal span texts are scanned for bytes that need an escape like every string
    Checked,    // validation has just found them to be hexadecimal digits, which need none
};

std::uint64_t serializedSize(const ArchiveRecipe& recipe, LiteralHex literals);

}  // namespace archive_recipe
