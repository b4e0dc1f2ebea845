// The JSON form of the recipe, declared on the record layer: key order, required and optional
// members, kind names. Private to the module (and its benchmark).
#pragma once

#include "base/json_record.h"
#include "extractor/archive_recipe/recipe.h"

// The two directions of the kind's text form rest on this one list, so a recipe's text changes if
// it does.
template <>
struct base::json::EnumNames<archive_recipe::Kind> {
    // Names stand in the order of the enumerator values: Kind::Symlink is 2 and "symlink" is at
    // index 2. A new kind needs its name at the same position.
    static constexpr std::string_view names[] = {"file", "directory", "symlink", "hardlink"};
};

template <>
struct base::json::Record<archive_recipe::Entry> {
    using Entry = archive_recipe::Entry;
    // Which of sha256 and link_target must be present depends on the kind, which this table cannot
    // express, so they are optional here and checkKind settles it during validation.
    static constexpr FieldDesc fields[] = {
        required<&Entry::path>("path"),
        required<&Entry::kind>("kind"),
        required<&Entry::mode>("mode"),
        optional<&Entry::size>("size"),
        optional<&Entry::sha256>("sha256"),
        optional<&Entry::link_target>("link_target"),
        optional<&Entry::tar_offset>("tar_offset"),
    };
};

template <>
struct base::json::Record<archive_recipe::Span> {
    using Span = archive_recipe::Span;
    // A span with both or neither of the two optional members gets past this table;
    // validateWithTables refuses it.
    static constexpr FieldDesc fields[] = {
        optional<&Span::literal_hex>("literal_hex"),
        optional<&Span::path>("path"),
        required<&Span::size>("size"),
    };
};

template <>
struct base::json::Record<archive_recipe::ArchiveRecipe> {
    using ArchiveRecipe = archive_recipe::ArchiveRecipe;
    // The rows follow the key order of the text, so moving one changes the bytes written.
    static constexpr FieldDesc fields[] = {
        optional<&ArchiveRecipe::schema_version>("schema_version"),
        required<&ArchiveRecipe::root>("root"),
        optional<&ArchiveRecipe::root_mode>("root_mode"),
        required<&ArchiveRecipe::archive_size>("archive_size"),
        required<&ArchiveRecipe::archive_sha256>("archive_sha256"),
        required<&ArchiveRecipe::entries>("entries"),
        required<&ArchiveRecipe::spans>("spans"),
    };
};
